# Sourced by the other scripts: the repository root and the compiler cache settings,
# so that a fresh clone in another folder still hits the cache.
KESTRUNE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export CCACHE_BASEDIR="$KESTRUNE_ROOT"
export CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# Precompiled headers: ccache cannot see the macros a compilation defines after loading
# one, nor whether it uses __DATE__ or __TIME__ (the build information does not).
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros}"
# Depend mode: a miss compiles at once, without a preprocessor run first just to hash its
# output (about a second a source); a hit comes from the sources and headers themselves, as
# in direct mode, and the compiler's dependency file records them.
export CCACHE_DEPEND="${CCACHE_DEPEND:-true}"
# A hit hashes every header a unit includes, the precompiled ones too (a quarter of a
# gigabyte): the inode cache keeps each file's hash while its inode and times are the same,
# so a warm build hashes them once, not once per unit.
export CCACHE_INODECACHE="${CCACHE_INODECACHE:-true}"
