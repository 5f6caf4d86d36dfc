#!/bin/sh
# Makes the JPEG seed "huge-progressive": the 8 x 8 progressive seed with its frame
# header claiming 25854 x 63305 pixels (a picture that small data cannot fill, and
# that a decoder must refuse before it starts). Needs: python3.
#   tests/graphics/fuzz/make_huge_progressive.sh
set -eu
dir=$(cd "$(dirname "$0")" && pwd)/jpeg
python3 - "$dir/progressive" "$dir/huge-progressive" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
sof = data.index(b"\xff\xc2")  # progressive frame header: length, precision, height, width
data[sof + 5:sof + 9] = (63305).to_bytes(2, "big") + (25854).to_bytes(2, "big")
open(sys.argv[2], "wb").write(data)
PY
