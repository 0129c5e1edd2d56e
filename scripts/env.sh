# Sourced by the scripts: the project's environment for building and testing.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
export PATH="$root/.venv/bin:$PATH"
export VIRTUAL_ENV="$root/.venv"
# Fresh clones in other folders share the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=true
jobs=$(nproc)
