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

# expect_failure NAME EXPECTED-TEXT ARGS...: exit 1 and the text on stderr.
expect_failure() {
  local name=$1 text=$2; shift 2
  local err rc=0
  err=$("${detect[@]}" "$@" 2>&1 >/dev/null) || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "FAIL $name: exited $rc: $err"; failures=$((failures + 1)); return
  fi
  if ! grep -qF -- "$text" <<<"$err"; then
    echo "FAIL $name: no '$text' in: $err"; failures=$((failures + 1)); return
  fi
  echo "ok   $name: $(tail -n 1 <<<"$err")"
}

# expect_success NAME EXPECTED-STDERR EXPECTED-STDOUT ARGS...: exit 0 and both texts
# (an empty text is not looked for).
expect_success() {
  local name=$1 err_text=$2 out_text=$3; shift 3
  local out rc=0
  out=$("${detect[@]}" "$@" 2>"$work/stderr") || rc=$?
  if [ "$rc" -ne 0 ]; then
    echo "FAIL $name: exited $rc: $(cat "$work/stderr")"; failures=$((failures + 1)); return
  fi
  if [ -n "$err_text" ] && ! grep -qF -- "$err_text" "$work/stderr"; then
    echo "FAIL $name: no '$err_text' on stderr: $(cat "$work/stderr")"; failures=$((failures + 1)); return
  fi
  if [ -n "$out_text" ] && ! grep -qF -- "$out_text" <<<"$out"; then
    echo "FAIL $name: no '$out_text' in: $out"; failures=$((failures + 1)); return
  fi
  echo "ok   $name"
}

cp "$work/example.wav" "$work/8k.wav"
printf '\x40\x1f\x00\x00' | dd of="$work/8k.wav" bs=1 seek=24 conv=notrunc status=none
head -c 100 "$work/acoustic_model.bin" > "$work/short_am.bin"
printf 'not audio' > "$work/text.wav"
# Bytes that the audio reader takes for MPEG and then fails on.
{ printf '\xff\xfb\x90\x00'; head -c 4000 /dev/zero; } > "$work/mpeg.wav"
head -c 44 "$work/example.wav" > "$work/header_only.wav"
head -c 20000 "$work/example.wav" > "$work/cut.wav"  # (20000 - 44) / 4 sample frames
mkdir "$work/folder"
: > "$work/empty.bin"

am=(--acoustic-model "$work/acoustic_model.bin")
algo=(--algo-config "$work/algo_config.bin")
model=("${am[@]}" "${algo[@]}")
phrase=(--phrase "$work/phrase.bin,$threshold")
wav=$work/example.wav
expect_failure "other rate" "8000 Hz" "${model[@]}" "${phrase[@]}" "$work/8k.wav"
expect_failure "not a wav" "cannot read audio '$work/text.wav' as a WAV (libsndfile: " "${model[@]}" "${phrase[@]}" \
  "$work/text.wav"
expect_failure "taken for mpeg" "cannot read audio '$work/mpeg.wav' as a WAV (libsndfile: " "${model[@]}" \
  "${phrase[@]}" "$work/mpeg.wav"
expect_failure "audio missing" "cannot open audio '$work/none.wav': No such file" "${model[@]}" "${phrase[@]}" \
  "$work/none.wav"
expect_failure "audio folder" "cannot read audio '$work/folder': Is a directory" "${model[@]}" "${phrase[@]}" \
  "$work/folder"
expect_failure "header only" "audio '$work/header_only.wav' holds no audio frame; its header declares 46400" \
  "${model[@]}" "${phrase[@]}" "$work/header_only.wav"
expect_failure "no phrase" "at least one --phrase" "${model[@]}" "$wav"
expect_failure "bad frames" "invalid --frames" "${model[@]}" "${phrase[@]}" --frames 0 "$wav"
expect_failure "too many frames" "invalid --frames" "${model[@]}" "${phrase[@]}" --frames 1001 "$wav"
expect_failure "refused model" "GetInstance failed: status 2" --acoustic-model "$work/short_am.bin" "${algo[@]}" \
  "${phrase[@]}" "$wav"
expect_failure "no library" "cannot load the detector library" "${model[@]}" "${phrase[@]}" \
  --library "$work/none.so" "$wav"

# Every blob: missing, a folder, empty; the message names the option and the path.
for option in --acoustic-model --algo-config --phrase; do
  for bad in none.bin folder empty.bin; do
    args=("${am[@]}" "${algo[@]}" "${phrase[@]}")
    case $option in
      --acoustic-model) args[1]=$work/$bad ;;
      --algo-config) args[3]=$work/$bad ;;
      --phrase) args[5]=$work/$bad,$threshold ;;
    esac
    case $bad in
      none.bin) text="cannot open $option '$work/$bad': No such file" ;;
      folder) text="cannot read $option '$work/$bad': Is a directory" ;;
      empty.bin) text="$option '$work/$bad' is empty" ;;
    esac
    expect_failure "$option $bad" "$text" "${args[@]}" "$wav"
  done
done

# Thresholds: every finite number, nothing else.
for t in high nan -nan inf -inf infinity 1e400 -1e400 "" 1x; do
  case $t in
    nan | -nan) text="invalid phrase threshold '$t': not a number" ;;
    inf | -inf | infinity) text="invalid phrase threshold '$t': the threshold must be finite" ;;
    1e400 | -1e400) text="invalid phrase threshold '$t': out of range" ;;
    *) text="invalid phrase threshold '$t' (expected a number)" ;;
  esac
  expect_failure "threshold '$t'" "$text" "${model[@]}" --phrase "$work/phrase.bin,$t" "$wav"
done
for t in 1e-50 -1e-50 1e50 0x1p0 0; do
  expect_success "threshold $t" "" '"summary"' "${model[@]}" --phrase "$work/phrase.bin,$t" "$wav"
done
# Above the phrase's peak nothing is detected, well below it the phrase is.
expect_success "threshold 1.1" "" '"events":0,' "${model[@]}" --phrase "$work/phrase.bin,1.1" "$wav"
expect_success "threshold 0.5" "" '"end_events":1,' "${model[@]}" --phrase "$work/phrase.bin,0.5" "$wav"

# The detector takes 100 phrases; a 101st is refused before the library sees it.
many=()
for _ in $(seq 100); do many+=("${phrase[@]}"); done
expect_success "100 phrases" "" '"end_events":100,' "${model[@]}" "${many[@]}" "$wav"
expect_failure "101 phrases" "101 --phrase options given; the detector takes at most 100 phrases" "${model[@]}" \
  "${many[@]}" "${phrase[@]}" "$wav"

# A WAV cut short is read as far as it goes, with a warning and the summary saying so.
expect_success "cut short" \
  "warning: audio '$work/cut.wav' is cut short: its header declares 46400 sample frames (2.900 s), the file holds 4989" \
  '"sample_frames":{"declared":46400,"read":4989}' "${model[@]}" "${phrase[@]}" "$work/cut.wav"
expect_success "whole" "" '"sample_frames":{"declared":46400,"read":46400}' "${model[@]}" "${phrase[@]}" "$wav"
if grep -q . "$work/stderr"; then
  echo "FAIL whole: stderr: $(cat "$work/stderr")"; failures=$((failures + 1))
fi

# A phrase is reported at most once per Feed call: two utterances inside one
# call of 1000 frames give one detection, calls of 10 frames two.
expect_success "two utterances, 10 frames a call" "" '"end_events":2,' "${model[@]}" "${phrase[@]}" --frames 10 \
  "$work/example_twice.wav"
expect_success "two utterances, 1000 frames a call" "" '"end_events":1,' "${model[@]}" "${phrase[@]}" \
  --frames 1000 "$work/example_twice.wav"

# Without --library, detect takes the library beside itself, and --help says which.
lib=$(realpath "$build/multichannel/libsorbik.so")
if ! help=$("$build/multichannel/detect" --help) || ! grep -qF "(default: $lib)" <<<"$help"; then
  echo "FAIL help: does not name $lib: $help"; failures=$((failures + 1))
else
  echo "ok   help names $lib"
fi
if ! "$build/multichannel/detect" "${model[@]}" "${phrase[@]}" "$wav" | grep -q '"end_events":1,'; then
  echo "FAIL default library: no detection"; failures=$((failures + 1))
else
  echo "ok   default library"
fi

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
