"""Reference of the image preprocessor in NumPy and OpenCV's Python binding, written step by step
from the algorithm (grid candidates, closest grid with its tie rule, bilinear grid resize, tiles,
thumbnail, bicubic tile resize, 1/255 scaling, per-channel normalisation, planar layout; and the
fixed-size road: NV12 to RGB, padding to a square, area resize, normalisation), independently of
the C++ code it checks.

Usage: image_preprocess_reference.py MANIFEST.json
The manifest is a list of jobs; the answer, one entry per job, is printed as JSON:
  {"kind": "dynamic", "picture": P.npy (uint8 [h, w, 3], RGB), "min_num", "max_num",
   "image_size", "use_thumbnail", "mean", "std", "out": T.npy}
      -> {"grid": [columns, rows]} (null when the picture is one tile already); T.npy holds the
         planar tiles, float32 [tiles, 3, image_size * image_size]
  {"kind": "nv12", "path": F, "height", "width", "pad_value", "image_size", "mean", "std",
   "out": T.npy}
      -> {}; T.npy holds the normalised picture, float32 [image_size, image_size, 3]
  {"kind": "bench", "picture": P.npy, the parameters of "dynamic", "repeat": N}
      -> {"median_ms", "min_ms", "tiles"}: the time of the dynamic steps on the picture in memory
Regenerate a result with the same manifest; nothing here is edited by hand.
"""
import json
import sys
import time

import cv2
import numpy as np

F32 = np.float32
BYTE_SCALE = F32(1) / F32(255)


def candidate_grids(min_num, max_num):
    grids = set()
    for n in range(min_num, max_num + 1):
        for i in range(1, n + 1):
            for j in range(1, n + 1):
                if min_num <= i * j <= max_num:
                    grids.add((i, j))
    return sorted(grids)


def closest_grid(aspect_ratio, grids, width, height, image_size):
    best, best_diff = (1, 1), F32(np.finfo(np.float32).max)
    area = F32(width * height)
    half = F32(0.5) * F32(image_size) * F32(image_size)
    for columns, rows in grids:
        diff = F32(abs(aspect_ratio - F32(columns) / F32(rows)))
        if diff < best_diff:
            best, best_diff = (columns, rows), diff
        elif diff == best_diff and area > F32(columns) * half * F32(rows):
            best = (columns, rows)
    return best


def normalise(picture, mean, std):
    scaled = picture.astype(np.float32) * BYTE_SCALE
    return (scaled - np.asarray(mean, dtype=np.float32)) / np.asarray(std, dtype=np.float32)


def dynamic_tiles(picture, job):
    size = job["image_size"]
    height, width = picture.shape[:2]
    grid = None
    if width == size and height == size:
        tiles = [picture]
    else:
        grid = closest_grid(F32(width) / F32(height),
                            candidate_grids(job["min_num"], job["max_num"]), width, height, size)
        columns, rows = grid
        resized = cv2.resize(picture, (size * columns, size * rows),
                             interpolation=cv2.INTER_LINEAR)
        tiles = []
        for k in range(columns * rows):
            x, y = (k % columns) * size, (k // columns) * size
            tiles.append(resized[y:y + size, x:x + size].copy())
        if job["use_thumbnail"] and len(tiles) != 1:
            tiles.append(cv2.resize(picture, (size, size), interpolation=cv2.INTER_LINEAR))
    planar = []
    for tile in tiles:
        tile = cv2.resize(tile, (size, size), interpolation=cv2.INTER_CUBIC)
        normalised = normalise(tile, job["mean"], job["std"])
        planar.append(normalised.transpose(2, 0, 1).reshape(3, size * size))
    return grid, np.stack(planar)


def fixed_size(job):
    height, width = job["height"], job["width"]
    frame = np.fromfile(job["path"], dtype=np.uint8).reshape(height * 3 // 2, width)
    rgb = cv2.cvtColor(frame, cv2.COLOR_YUV2RGB_NV12)
    rows, cols = rgb.shape[:2]
    vertical = (cols - rows) // 2 if cols > rows else 0
    horizontal = 0 if cols > rows else (rows - cols) // 2
    r, g, b = job["pad_value"]
    square = cv2.copyMakeBorder(rgb, vertical, vertical, horizontal, horizontal,
                                cv2.BORDER_CONSTANT, value=(r, g, b, 0))
    size = job["image_size"]
    resized = cv2.resize(square, (size, size), interpolation=cv2.INTER_AREA)
    return normalise(resized, job["mean"], job["std"])


def bench(job):
    picture = np.load(job["picture"])
    times = []
    tiles = 0
    for _ in range(job["repeat"]):
        start = time.perf_counter()
        _, planar = dynamic_tiles(picture, job)
        times.append((time.perf_counter() - start) * 1e3)
        tiles = len(planar)
    return {"median_ms": float(np.median(times)), "min_ms": min(times), "tiles": tiles}


def run(job):
    if job["kind"] == "dynamic":
        grid, planar = dynamic_tiles(np.load(job["picture"]), job)
        # One tile stacks into a Fortran-ordered array (its planes are a strided view); the
        # readers of these files take C order.
        np.save(job["out"], np.ascontiguousarray(planar))
        return {"grid": list(grid) if grid else None}
    if job["kind"] == "nv12":
        np.save(job["out"], np.ascontiguousarray(fixed_size(job)))
        return {}
    if job["kind"] == "bench":
        return bench(job)
    sys.exit("unknown job kind " + str(job["kind"]))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as manifest:
        jobs = json.load(manifest)
    print(json.dumps([run(job) for job in jobs]))


if __name__ == "__main__":
    main()
