# Sourced by the roads' run.sh with $root set and the road's name as $1: makes the run's
# temporary directory $work, removed at the end unless KEEP_WORK=1 (then its path is
# printed), and the Python module of the Orbel setup schema in $work/python, so that the
# clients' frames come from the same schema the gateway is built from.
work="$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")"
if [ "${KEEP_WORK:-0}" = 1 ]; then
  trap 'echo "work directory kept: $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
# Every process of the run (Python and its modules, HAProxy, the fakes, a gateway the
# harness gives no home of its own) finds an empty home in the run's directory, never the
# user's: nothing there can make a run pass on one machine and fail on another, and the
# run leaves nothing there. Nor does Python leave compiled modules beside the scripts.
mkdir -p "$work/home/.config" "$work/tmp"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PYTHONDONTWRITEBYTECODE=1
# Their temporary files too: the harness ends a scenario's leftover processes with SIGKILL,
# and a fake killed so leaves its certificate directory behind wherever TMPDIR points.
export TMPDIR="$work/tmp"
mkdir -p "$work/python"
protoc --python_out="$work/python" -I "$root/src/common/orbel/proto" "$root/src/common/orbel/proto/orbel_setup.proto"
