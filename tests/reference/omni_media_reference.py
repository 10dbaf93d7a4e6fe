"""The omni model's media roads in NumPy, written independently of the engine's C++ code: a sound
clip to the audio encoder's rows, a video file to its sampled frames and the vision encoder's rows,
and a video's sound track to its samples. The rows are what omni_reference.py greedy writes over
the prompt's placeholders.

  audio BUNDLE (--wav FILE.wav | --samples FILE.npy) --out ROWS.npy
      16 kHz mono samples (a 16-bit PCM WAV read with the wave module, x / 32768; or float32
      [n]) -> log-mel features of the 30-second window (audio_features_reference.py; samples
      after the first 480000 are never read) -> the valid frames, ceil(n / 160) capped at 3000,
      cut into chunks of 200 frames (the last takes what remains), each zero-padded to 200 with
      its frame mask and the attention mask that opens the first (frames - 1) / 2 + 1 queries
      and keys after the stride-2 convolution -> the audio pack's forward per chunk
      (audio_reference.py) -> the first ((frames - 1) / 2 + 1) / 2 rows of each chunk, in
      order. Writes the rows [rows, E] and prints {"valid_frames", "placeholders", "rows"}, the
      placeholders being the prompt's audio tokens, ((f - 1) / 2 - 1) / 2 + 1 (truncating).
  video BUNDLE VIDEO --out ROWS.npy
      the frames the engine samples (below), decoded by the ffmpeg command to packed RGB with
      FFmpeg's bicubic scaler at their own size -> one patch block per pair
      (omni_image_reference.py) -> the vision pack's forward per block (vision_reference.py).
      Writes the rows [pairs x 256, E] and prints {"frames": [frame numbers], "grid": [pairs,
      32, 32]}.
  sound MEDIA OUT.npy
      the first sound track of a media file (a WAV, a video with its sound), which must be 16-bit
      PCM, mono, 16 kHz so that taking it out with the ffmpeg command changes no sample, as
      float32 x / 32768, at most 480000 samples. Prints {"samples": n}.

Sampling. With the stream's frame count (or, without one, floor(duration x time base x frame
rate + 0.5)) and a finite positive average frame rate: n = trunc(count / fps x 2) frames in
single precision, between 2 and 10, targeting frames round((count - 1) x k / (n - 1)), k < n
(single precision, halves away from zero). Without them: target k < 10 is the first frame whose
best-effort timestamp is at least k / 2 seconds after the first frame's (a frame without one
has the previous frame's; without a time base every frame is the next target). Each decoded frame
is taken once for every pending target at or before it. A stream that ends with fewer than two
frames taken repeats its last frame up to two. Stream facts and timestamps come from ffprobe.

Run with Debian's /usr/bin/python3. A failure ends the script with one line naming it.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import tempfile
import wave
from fractions import Fraction

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_features_reference as features  # noqa: E402
import audio_reference  # noqa: E402
import decoder_reference as ref  # noqa: E402
import omni_image_reference as image_road  # noqa: E402
import vision_reference  # noqa: E402
from omni_resources_reference import mel_filter_bank  # noqa: E402

SAMPLE_RATE = 16000
PCM_SCALE = 32768.0  # a 16-bit sample x stands for x / 32768
CHUNK_FRAMES = 200  # frames of one audio encoder run
CLOSED = -512.0  # the additive attention mask of a padding frame
FRAMES_PER_SECOND = 2  # video frames sampled per second
MIN_FRAMES, MAX_FRAMES = 2, 10
MAX_FRAME_COUNT = 1 << 40  # a claimed frame count above this is sampled by timestamps
PATCH_GRID = 32  # patches per side of a 448 x 448 frame


def fail(message):
    sys.exit("omni_media_reference: " + message)


def run(command):
    """A command's standard output; a failure ends the script naming the command."""
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if result.returncode != 0:
        fail("%s exited with %d: %s" % (" ".join(command), result.returncode,
                                         result.stderr.decode(errors="replace").strip()))
    return result.stdout


def probe(path, entries, select):
    return json.loads(run(["ffprobe", "-v", "error", "-select_streams", select,
                           "-show_entries", entries, "-of", "json", path]))


# ---- audio ---------------------------------------------------------------------------------------

def read_wav(path):
    try:
        with wave.open(path, "rb") as clip:
            layout = (clip.getnchannels(), clip.getsampwidth(), clip.getframerate())
            if layout != (1, 2, SAMPLE_RATE):
                fail("%s is not 16-bit mono at 16 kHz" % path)
            data = clip.readframes(clip.getnframes())
    except (OSError, wave.Error) as error:
        fail("cannot read %s: %s" % (path, error))
    return np.frombuffer(data, dtype="<i2").astype(np.float32) / np.float32(PCM_SCALE)


def audio_placeholders(frames):
    """The prompt's audio tokens for a clip of `frames` valid frames, C's truncating division."""
    def div2(x):
        return int(x / 2)
    return div2(div2(frames - 1) - 1) + 1


def audio_chunk(mel, first, frames):
    """The three encoder inputs of the chunk of `frames` frames from column `first`."""
    chunk = np.zeros((mel.shape[0], CHUNK_FRAMES), dtype=np.float32)
    chunk[:, :frames] = mel[:, first:first + frames]
    frame_mask = (np.arange(CHUNK_FRAMES) < frames).astype(np.int64)
    size = (CHUNK_FRAMES - 1) // 2 + 1
    open_frames = min(size, (frames - 1) // 2 + 1)
    attention = np.full((size, size), CLOSED)
    attention[:open_frames, :open_frames] = 0.0
    return chunk, frame_mask, attention, open_frames


def audio_rows(bundle, samples):
    pack = os.path.join(bundle, "audio.zrm")
    manifest, blob = ref.read_pack(pack)
    desc = ref.pack_model(manifest, "audio_tower", "omni_audio")
    shape = desc["inputs"][0]["shape"]
    if shape[-1] != CHUNK_FRAMES:
        fail("%s takes chunks of %d frames, not %d" % (pack, shape[-1], CHUNK_FRAMES))
    if len(samples) == 0:
        fail("a clip of no samples has no features")
    weights = ref.PackWeights(manifest, blob)
    mel = features.log_mel(samples, mel_filter_bank())
    valid = features.valid_frames(len(samples))
    rows = []
    for first in range(0, valid, CHUNK_FRAMES):
        frames = min(CHUNK_FRAMES, valid - first)
        chunk, frame_mask, attention, open_frames = audio_chunk(mel, first, frames)
        out = audio_reference.forward(weights, desc["params"], chunk.astype(np.float64),
                                      frame_mask, attention)
        rows.append(out[:open_frames // 2])
    return np.concatenate(rows), valid


# ---- video ---------------------------------------------------------------------------------------

def rate(text):
    num, den = (int(v) for v in text.split("/"))
    return num, den


def integer(value):
    """ffprobe's integer field; None when it says N/A or leaves it out."""
    try:
        return int(value)
    except (TypeError, ValueError):
        return None


def stream_frame_count(stream):
    count = integer(stream.get("nb_frames"))
    if count is not None and count > 0:
        return count
    duration = integer(stream.get("duration_ts"))
    tb_num, tb_den = rate(stream.get("time_base", "0/1"))
    fr_num, fr_den = rate(stream.get("avg_frame_rate", "0/1"))
    if duration is None or duration <= 0 or min(tb_num, tb_den, fr_num, fr_den) <= 0:
        return 0
    frames = duration * (tb_num / tb_den) * (fr_num / fr_den)
    return int(math.floor(frames + 0.5)) if frames < MAX_FRAME_COUNT else 0


def frame_targets(count, fps):
    """Frame numbers spread over count frames at fps; empty when either is unusable."""
    if count <= 0 or count > MAX_FRAME_COUNT or not math.isfinite(fps) or fps <= 0:
        return []
    f32 = np.float32
    seconds = f32(count) / f32(fps)
    n = min(MAX_FRAMES, max(MIN_FRAMES, int(min(seconds * f32(FRAMES_PER_SECOND),
                                                f32(MAX_FRAMES)))))
    spread = [f32((count - 1) * k) / f32(n - 1) for k in range(n)]
    return [int(math.floor(float(x) + 0.5)) for x in spread]


def timestamp_targets(timestamps, time_base):
    """The frames taken by decoded time: target k is k / 2 seconds after the first frame."""
    taken, first, last = [], None, None
    for number, stamp in enumerate(timestamps):
        if len(taken) >= MAX_FRAMES:
            break
        stamp = stamp if stamp is not None else (last if last is not None else 0)
        first = stamp if first is None else first
        last = stamp
        if time_base is None:
            taken.append(number)
            continue
        elapsed = (stamp - first) * time_base
        while len(taken) < MAX_FRAMES and elapsed >= Fraction(len(taken), FRAMES_PER_SECOND):
            taken.append(number)
    return taken


def video_stream(path):
    """ffprobe's facts of the first video stream."""
    streams = probe(path, "stream=width,height,nb_frames,duration_ts,time_base,avg_frame_rate",
                    "v:0").get("streams", [])
    if not streams:
        fail("%s has no video stream" % path)
    return streams[0]


def sampled_frames(path, stream, decoded):
    """The numbers of the decoded frames taken, in order, repeats included."""
    fr_num, fr_den = rate(stream.get("avg_frame_rate", "0/1"))
    fps = fr_num / fr_den if fr_den else float("nan")
    targets = frame_targets(stream_frame_count(stream), fps)
    if targets:
        taken = [t for t in targets if t < decoded]
    else:
        frames = probe(path, "frame=best_effort_timestamp", "v:0").get("frames", [])
        stamps = [integer(f.get("best_effort_timestamp")) for f in frames][:decoded]
        tb_num, tb_den = rate(stream.get("time_base", "0/1"))
        time_base = Fraction(tb_num, tb_den) if tb_num > 0 and tb_den > 0 else None
        taken = timestamp_targets(stamps, time_base)
    if len(taken) < MIN_FRAMES and decoded > 0:
        taken += [decoded - 1] * (MIN_FRAMES - len(taken))
    return taken


def decoded_rgb(path, stream, directory):
    """Every decoded frame as packed RGB, one after another: the file, width, height, count."""
    width, height = int(stream["width"]), int(stream["height"])
    frames = os.path.join(directory, "frames.rgb")
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path,
         "-map", "0:v:0", "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24",
         frames])
    return frames, width, height, os.path.getsize(frames) // (width * height * 3)


def video_rows(bundle, path):
    pack = os.path.join(bundle, "vision.zrm")
    manifest, blob = ref.read_pack(pack)
    desc = ref.pack_model(manifest, "visual", "omni_vision")
    if desc["params"]["grid_size"] != PATCH_GRID:
        fail("%s takes blocks of %d x %d patches, not %d x %d" % (
            pack, desc["params"]["grid_size"], desc["params"]["grid_size"], PATCH_GRID,
            PATCH_GRID))
    weights = ref.PackWeights(manifest, blob)
    stream = video_stream(path)
    with tempfile.TemporaryDirectory() as directory:
        frames, width, height, decoded = decoded_rgb(path, stream, directory)
        taken = sampled_frames(path, stream, decoded)
        blocks = image_road.rgb_frame_blocks(width, height, frames, taken)
    pairs = len(taken) // 2
    if pairs == 0:
        fail("%s yields no pair of frames" % path)
    patches = PATCH_GRID * PATCH_GRID
    rows = [vision_reference.forward_omni_vision(weights, desc["params"],
                                                 blocks[p * patches:(p + 1) * patches]
                                                 .astype(np.float64))
            for p in range(pairs)]
    return np.concatenate(rows), taken, [pairs, PATCH_GRID, PATCH_GRID]


def sound_track(path):
    streams = probe(path, "stream=codec_name,channels,sample_rate", "a:0").get("streams", [])
    if not streams:
        fail("%s has no sound track" % path)
    track = streams[0]
    if (track.get("codec_name"), int(track.get("channels", 0)),
            int(track.get("sample_rate", 0))) != ("pcm_s16le", 1, SAMPLE_RATE):
        fail("the sound track of %s is %s, %s channels at %s Hz, not 16-bit PCM mono at 16 kHz"
             % (path, track.get("codec_name"), track.get("channels"), track.get("sample_rate")))
    with tempfile.TemporaryDirectory() as directory:
        wav = os.path.join(directory, "track.wav")
        run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i", path,
             "-map", "0:a:0", "-c:a", "pcm_s16le", wav])
        samples = read_wav(wav)
    return samples[:features.MAX_SAMPLES]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    modes = parser.add_subparsers(dest="mode", required=True)
    audio = modes.add_parser("audio")
    audio.add_argument("bundle")
    clip = audio.add_mutually_exclusive_group(required=True)
    clip.add_argument("--wav")
    clip.add_argument("--samples")
    audio.add_argument("--out", required=True)
    video = modes.add_parser("video")
    video.add_argument("bundle")
    video.add_argument("video")
    video.add_argument("--out", required=True)
    sound = modes.add_parser("sound")
    sound.add_argument("media")
    sound.add_argument("out")
    args = parser.parse_args()
    if args.mode == "audio":
        samples = read_wav(args.wav) if args.wav else np.load(args.samples).astype(np.float32)
        rows, valid = audio_rows(args.bundle, samples.ravel())
        np.save(args.out, rows)
        print(json.dumps({"valid_frames": valid, "placeholders": audio_placeholders(valid),
                          "rows": len(rows)}))
    elif args.mode == "video":
        rows, taken, grid = video_rows(args.bundle, args.video)
        np.save(args.out, rows)
        print(json.dumps({"frames": taken, "grid": grid}))
    else:
        samples = sound_track(args.media)
        np.save(args.out, samples)
        print(json.dumps({"samples": len(samples)}))


if __name__ == "__main__":
    main()
