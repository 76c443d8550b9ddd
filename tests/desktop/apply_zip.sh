#!/bin/sh
# The program's bundle-swap mode from an installed copy: the running
# executable (found through /proc/self/exe) is replaced by a package made
# with the publisher's tool, the stand-in new version starts without the
# swap's variables, and the old copy is kept beside it.
#   apply_zip.sh ORBELUND ORBELUND-TOOL
set -eu
PROG=$1 TOOL=$2
W=$(mktemp -d)
trap 'rm -rf "$W"' EXIT
mkdir -p "$W/opt/Orbelund.app/Contents/MacOS" "$W/new/Orbelund.app/Contents/MacOS" "$W/home"
cp "$PROG" "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop"
printf '#!/bin/sh\nenv > "%s/started.tmp"; mv "%s/started.tmp" "%s/started"\n' "$W" "$W" "$W" \
  > "$W/new/Orbelund.app/Contents/MacOS/orbelund-desktop"
chmod 0755 "$W/new/Orbelund.app/Contents/MacOS/orbelund-desktop"
"$TOOL" release keygen --private "$W/k.pem" --public "$W/k.pub" > /dev/null
"$TOOL" release desktop --app "$W/new/Orbelund.app" --out "$W/pkg.zip" --version 1.5.0 \
  --url https://127.0.0.1/pkg.zip --min-version 1.0.0 --key "$W/k.pem" --manifest-out "$W/m.json"
HOME=$W/home XDG_CACHE_HOME=$W/home/.cache ORBELUND_DESKTOP_APPLY_ZIP=$W/pkg.zip \
  "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop" 2> "$W/log" || { cat "$W/log"; exit 1; }
grep -q "APPLY-OK: 已换包并拉起新版本" "$W/log" || { cat "$W/log"; exit 1; }
i=0
while [ ! -f "$W/started" ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i + 1)); done
[ -f "$W/started" ] || { echo "the new version did not start"; exit 1; }
if grep -q '^ORBELUND_DESKTOP_APPLY_ZIP=' "$W/started"; then echo "variable passed on"; exit 1; fi
ls "$W/opt" | grep -qE '^Orbelund\.app\.old-[0-9]{8}-[0-9]{6}$' || { ls -a "$W/opt"; exit 1; }
cmp -s "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop" "$W/new/Orbelund.app/Contents/MacOS/orbelund-desktop"

# A package without the program fails and leaves the installation alone.
rm "$W/new/Orbelund.app/Contents/MacOS/orbelund-desktop"
mkdir -p "$W/bad/Orbelund.app/Contents" && echo x > "$W/bad/Orbelund.app/Contents/Info"
( cd "$W/bad" && python3 -c 'import zipfile; z = zipfile.ZipFile("../bad.zip", "w"); z.write("Orbelund.app/Contents/Info"); z.close()' )
cp "$PROG" "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop"
if HOME=$W/home ORBELUND_DESKTOP_APPLY_ZIP=$W/bad.zip "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop" 2> "$W/log"; then
  echo "a bad package was applied"; exit 1
fi
grep -q "APPLY-FAILED: 更新包结构异常：缺少主程序" "$W/log" || { cat "$W/log"; exit 1; }
cmp -s "$PROG" "$W/opt/Orbelund.app/Contents/MacOS/orbelund-desktop"
echo ok
