#!/usr/bin/env bash
# Checks Windows binaries with objdump -p and prints what it found:
#   check_pe.sh OBJDUMP dll FILE   exports exactly main2_2 (by that plain
#                                  name) and imports system DLLs only
#   check_pe.sh OBJDUMP exe FILE   imports system DLLs only
# "System DLLs" are those every Windows installation has; the compiler's
# runtime (libgcc_s, libstdc++, libwinpthread) must be linked in statically.
set -euo pipefail

[[ $# -eq 3 && ( $2 == dll || $2 == exe ) ]] || {
  echo "usage: check_pe.sh OBJDUMP dll|exe FILE" >&2
  exit 2
}
objdump=$1 kind=$2 file=$3

dump=$("$objdump" -p "$file")

# "DLL Name: KERNEL32.dll" lines of the import tables.
mapfile -t imports < <(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$dump")
# Rows "[   0] main2_2" of the export name table; only that table's rows
# look like this.
mapfile -t exports < <(sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^[[:space:]]*$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\] //p' <<<"$dump")

status=0
echo "$file:"
echo "  imports: ${imports[*]:-(none)}"
if [[ $kind == dll ]]; then
  echo "  exports: ${exports[*]:-(none)}"
  if [[ ${#exports[@]} -ne 1 || ${exports[0]:-} != main2_2 ]]; then
    echo "  FAIL: the exports must be main2_2 alone" >&2
    status=1
  fi
fi

for dll in "${imports[@]}"; do
  lower=${dll,,}
  case $lower in
    kernel32.dll | msvcrt.dll | ucrtbase.dll | ntdll.dll | user32.dll | advapi32.dll | \
      shell32.dll | ole32.dll | ws2_32.dll | api-ms-win-*.dll) ;;
    *)
      echo "  FAIL: imports $dll, which is not a Windows system DLL" >&2
      status=1
      ;;
  esac
done
[[ ${#imports[@]} -gt 0 ]] || { echo "  FAIL: no import table found" >&2; status=1; }
[[ $status -eq 0 ]] && echo "  ok"
exit $status
