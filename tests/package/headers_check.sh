#!/usr/bin/env bash
# Every contract header compiles on its own, as a host includes it, in each language version a
# host may build with (C++14, C++17, C++20) under -Wall -Wextra -pedantic -Werror, and a
# malformed GUID text does not compile.
#   headers_check.sh NAME INCLUDE_DIR ABI_DIR COMPILER [COMPILER FLAGS...]
# NAME labels the compiler in the output; ABI_DIR holds the platform's qzv/abi.h.
set -euo pipefail
name=$1 include=$2 abi=$3
shift 3
cxx=("$@")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
compile() {  # compile STD SOURCE
  "${cxx[@]}" -std="$1" -Wall -Wextra -pedantic -Werror -fsyntax-only -I"$include" -I"$abi" "$2" \
    >"$work/out" 2>&1
}
headers=(qzv/abi.h)
for h in "$include"/qzv/*.h; do headers+=("qzv/$(basename "$h")"); done
for std in c++14 c++17 c++20; do
  for h in "${headers[@]}"; do
    printf '#include <%s>\nint main() { return 0; }\n' "$h" >"$work/alone.cpp"
    if ! compile "$std" "$work/alone.cpp"; then
      echo "FAIL $name $std: $h does not compile alone"
      head -20 "$work/out"
      failed=1
    fi
  done
  # The identities are the same numbers in every language version.
  cat >"$work/ids.cpp" <<'CPP'
#include <qzv/qzv.h>
static_assert(CLSID_QZVReader.Data1 == 0x4D50CF6Fu && CLSID_QZVReader.Data4[7] == 0x24, "CLSID_QZVReader");
static_assert(IID_IJpegDecoder.Data2 == 0xBAF6 && IID_IJpegDecoder.Data4[0] == 0xA9, "IID_IJpegDecoder");
static_assert(QzGuid("535b2eae-41a8-4bf4-8188-70ff5026c7d8").Data3 == 0x4BF4, "lower-case digits");
int main() { return 0; }
CPP
  if ! compile "$std" "$work/ids.cpp"; then
    echo "FAIL $name $std: the GUIDs are not the contract's"
    head -20 "$work/out"
    failed=1
  fi
  # Each of these must be refused at compile time, not made into some other GUID.
  while IFS='|' read -r text why; do
    printf '#include <qzv/guids.h>\nconstexpr GUID g = QzGuid("%s");\nint main() { return g.Data1 == 0; }\n' \
      "$text" >"$work/bad.cpp"
    if compile "$std" "$work/bad.cpp"; then
      echo "FAIL $name $std: QzGuid(\"$text\") compiles ($why)"
      failed=1
    fi
  done <<'CASES'
4D50CF6F-1664-46D9-B3AB-DC3267F3A02G|a letter past F
4D50CF6F+1664-46D9-B3AB-DC3267F3A024|no dash after the first group
4D50CF6F-1664-46D9-B3AB DC3267F3A024|a space in place of the last dash
 D50CF6F-1664-46D9-B3AB-DC3267F3A024|a space among the digits
CASES
done
[ "$failed" -eq 0 ] && echo "$name: every header alone as C++14, C++17 and C++20"
exit "$failed"
