# Sourced by the scripts that run Windows programs: a Wine prefix of the build folder's own
# (<build>/wineprefix), no debug output, and one persistent wine server for the whole run, ended
# when the script exits.   source scripts/wine-session.sh BUILD_FOLDER
export WINEPREFIX="$(cd "$1" && pwd)/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko installer prompts
# The prefix's background services are started here: started by a test, they would inherit its
# output pipe and hold it open until the server ends, which CTest takes for a test that never
# finishes.
mkdir -p "$WINEPREFIX"
wineserver -k >/dev/null 2>&1 || true
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
wineboot -i </dev/null >/dev/null 2>&1 || true
