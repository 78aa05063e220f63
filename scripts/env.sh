# Sourced by the other scripts: the repository root and the compiler cache settings,
# so that a fresh clone in another folder still hits the cache.
KESTRUNE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$KESTRUNE_ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# Precompiled headers: ccache cannot see the macros a compilation defines after loading
# one, nor whether it uses __DATE__ or __TIME__ (the build information does not).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
