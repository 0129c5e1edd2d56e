# Sourced by the scripts: the project's environment for building and testing.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$root/.venv/bin:$PATH"
export VIRTUAL_ENV="$root/.venv"
# Fresh clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
jobs=$(nproc)
# The compiler cache takes the precompiled headers and what is built with them
# only when told to trust their macros and times.
export CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
