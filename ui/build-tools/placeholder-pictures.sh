#!/usr/bin/env bash
# Writes neutral placeholder pictures, at the sizes the page lays out, into ui/static
# (the maker's own pictures replace them file for file). Needs ImageMagick and cwebp;
# the results are kept in the repository, so the build itself needs neither.
set -euo pipefail
out="$(cd "$(dirname "$0")/.." && pwd)/static"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# picture FILE WIDTH HEIGHT FROM TO: a soft diagonal gradient with a faint ring.
picture() {
  local file="$out/$1" w=$2 h=$3 from=$4 to=$5
  mkdir -p "$(dirname "$file")"
  local r=$(( (w < h ? w : h) / 4 ))
  convert -size "${w}x${h}" "gradient:${from}-${to}" -rotate 0 \
    -fill none -stroke '#ffffff33' -strokewidth $(( r / 6 + 1 )) \
    -draw "circle $((w / 2)),$((h / 2)) $((w / 2 + r)),$((h / 2))" \
    -strip "$tmp/p.png"
  case "$file" in
    *.webp) cwebp -quiet -q 60 "$tmp/p.png" -o "$file" ;;
    *.png) convert "$tmp/p.png" -strip +dither -colors 16 -define png:compression-level=9 "$file" ;;
  esac
}

picture favicon.png 256 256 '#15233e' '#3a3870'
picture assets/products/QMX40-hi.png 1080 1080 '#e8edef' '#c4d6e6'
picture assets/products/QMX70.2-hi.png 1080 1080 '#e8edef' '#b4bbe8'
picture assets/products/dongle.webp 720 438 '#e8edef' '#c4d6e6'
picture assets/products/qmx40.webp 640 640 '#e8edef' '#c4d6e6'
picture assets/products/qmx702.webp 640 640 '#e8edef' '#b4bbe8'
for preset in studio-flat t3kno headbanger street-beats speak-and-books classical; do
  picture "assets/eq-presets/$preset.webp" 768 512 '#15233e' '#4d5c8a'
done
picture assets/eq-default/eq-default-light.webp 600 600 '#e8edef' '#c4d6e6'
picture assets/eq-default/eq-default-dark.webp 600 600 '#14132a' '#3a3870'
for l in en fi de; do
  picture "assets/game-intro/game-intro-$l.webp" 768 1152 '#15233e' '#6fd3a3'
done
for track in rain_and_thunder pre_jazz_fest kuolontahti_atmos rethymno one_drone_to_rule; do
  picture "assets/soundscapes/$track.webp" 1600 640 '#14132a' '#4d5c8a'
  picture "assets/soundscapes/$track-thumb.webp" 160 160 '#14132a' '#4d5c8a'
done
picture assets/logos/tamri-wordmark-white.png 1181 248 '#15233e' '#15233e'
picture assets/logos/tamri-wordmark-black.png 1181 248 '#ffffff' '#ffffff'
picture assets/logos/tamri-stacked-black.png 1181 791 '#ffffff' '#ffffff'
