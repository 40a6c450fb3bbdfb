#!/usr/bin/env bash
# The example host refuses bad input with a clear message and a non-zero exit.
#   test_detect_errors.sh BUILD_DIR
set -uo pipefail

build=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$build/tests/multichannel/mc_make_example" "$work" || exit 1
detect=("$build/multichannel/detect" --library "$build/multichannel/libsorbik.so")
threshold=$(cat "$work/threshold.txt")
failures=0

# expect_failure NAME EXPECTED-TEXT ARGS...
expect_failure() {
  local name=$1 text=$2; shift 2
  local err
  if err=$("${detect[@]}" "$@" 2>&1 >/dev/null); then
    echo "FAIL $name: exited 0"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$text" <<<"$err"; then
    echo "FAIL $name: no '$text' in: $err"; failures=$((failures + 1)); return
  fi
  echo "ok   $name: $err" | head -n 1
}

cp "$work/example.wav" "$work/8k.wav"
printf '\x40\x1f\x00\x00' | dd of="$work/8k.wav" bs=1 seek=24 conv=notrunc status=none
head -c 100 "$work/acoustic_model.bin" > "$work/short_am.bin"
printf 'not audio' > "$work/text.wav"

model=(--acoustic-model "$work/acoustic_model.bin" --algo-config "$work/algo_config.bin")
phrase=(--phrase "$work/phrase.bin,$threshold")
expect_failure "other rate" "8000 Hz" "${model[@]}" "${phrase[@]}" "$work/8k.wav"
expect_failure "not a wav" "cannot read audio" "${model[@]}" "${phrase[@]}" "$work/text.wav"
expect_failure "no phrase" "at least one --phrase" "${model[@]}" "$work/example.wav"
expect_failure "bad threshold" "invalid phrase threshold" "${model[@]}" --phrase "$work/phrase.bin,high" \
  "$work/example.wav"
expect_failure "bad frames" "invalid --frames" "${model[@]}" "${phrase[@]}" --frames 0 "$work/example.wav"
expect_failure "too many frames" "invalid --frames" "${model[@]}" "${phrase[@]}" --frames 1001 \
  "$work/example.wav"
expect_failure "refused model" "GetInstance failed: status 2" --acoustic-model "$work/short_am.bin" \
  --algo-config "$work/algo_config.bin" "${phrase[@]}" "$work/example.wav"
expect_failure "missing file" "cannot open acoustic model" --acoustic-model "$work/none.bin" \
  --algo-config "$work/algo_config.bin" "${phrase[@]}" "$work/example.wav"
expect_failure "no library" "cannot load the detector library" "${model[@]}" "${phrase[@]}" \
  --library "$work/none.so" "$work/example.wav"

# The extensible WAV header (the usual one above two channels) carries the
# same 16-bit PCM: the events must be those of the plain header.
le32() {
  # shellcheck disable=SC2059
  printf "$(printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) \
    $(($1 >> 24 & 255)))"
}
to_extensible() {
  local in=$1 out=$2 data_bytes
  data_bytes=$(( $(stat -c %s "$in") - 44 ))
  {
    printf 'RIFF'; le32 $((data_bytes + 60)); printf 'WAVEfmt '; le32 40
    dd if="$in" bs=1 skip=20 count=16 status=none | { printf '\xfe\xff'; tail -c +3; }
    printf '\x16\x00\x10\x00'; le32 3
    printf '\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71'
    tail -c +37 "$in"
  } > "$out"
}
to_extensible "$work/example.wav" "$work/extensible.wav"
plain=$("${detect[@]}" "${model[@]}" "${phrase[@]}" "$work/example.wav" 2>&1)
if ! extensible=$("${detect[@]}" "${model[@]}" "${phrase[@]}" "$work/extensible.wav" 2>&1); then
  echo "FAIL extensible header: $extensible"; failures=$((failures + 1))
elif [ "$plain" != "$extensible" ]; then
  echo "FAIL extensible header: other events: $extensible"; failures=$((failures + 1))
else
  echo "ok   extensible header: same events"
fi

[ "$failures" -eq 0 ]
