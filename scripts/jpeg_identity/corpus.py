# Makes the identity corpus: cjpeg files of many sizes, samplings,
# qualities, restart intervals and progressive forms, larger files whose
# scans span many input buffers, and mutated copies of all of them (bits,
# bytes, cuts, inserted markers and dropped bytes, many inside the
# entropy-coded data). Every choice comes from fixed seeds, so the corpus is
# the same on every run.
#
#   corpus.py DIR   writes the files and DIR/list.txt
import os, random, subprocess, math, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
random.seed(12345)
def picture(w, h, comps, seed):
    r = random.Random(seed)
    b = bytearray()
    for y in range(h):
        for x in range(w):
            n = r.randint(-6, 6)
            v = [40 + 170 * x / max(w - 1, 1) + 20 * math.sin(y * 0.09) + n,
                 200 - 150 * y / max(h - 1, 1) + 25 * math.cos(x * 0.07 + y * 0.03) + n,
                 90 + 60 * math.sin((x + 2 * y) * 0.05) + (60 if (x // 13 + y // 11) % 2 else 0)]
            for c in range(comps):
                b.append(max(0, min(255, int(v[c]))))
    hdr = b"P%d\n%d %d\n255\n" % (5 if comps == 1 else 6, w, h)
    return hdr + bytes(b)
sizes = [(1,1),(7,3),(8,8),(15,17),(16,16),(17,9),(33,31),(64,48),(100,75),(129,67),(200,150),(257,130)]
samplings = ["1x1", "2x1", "1x2", "2x2"]
files = []
i = 0
for (w, h) in sizes:
    for comps in (1, 3):
        src = f"{out}/src_{w}x{h}_{comps}.pnm"
        with open(src, "wb") as f: f.write(picture(w, h, comps, w * 1000 + h + comps))
        samps = ["1x1"] if comps == 1 else samplings
        for s in samps:
            for q in (5, 50, 75, 95, 100):
                for extra in ([], ["-restart", "1B"], ["-restart", "3"], ["-progressive"], ["-progressive", "-restart", "2B"], ["-optimize"]):
                    i += 1
                    if (i % 3) and q not in (75,) and extra: continue
                    name = f"{out}/f{i:04d}.jpg"
                    args = ["cjpeg", "-quality", str(q)] + (["-sample", s] if comps == 3 else ["-grayscale"]) + extra + ["-outfile", name, src]
                    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
                    files.append(name)
# Also rgb and arithmetic-free extras
base = list(files)
for k in range(4 * len(base) // 3):
    src = base[random.randrange(len(base))]
    data = bytearray(open(src, "rb").read())
    kind = random.randrange(7)
    for e in range(1 + random.randrange(6)):
        if not data: break
        at = random.randrange(len(data))
        if kind == 0: data[at] ^= 1 << random.randrange(8)
        elif kind == 1: data[at] = random.randrange(256)
        elif kind == 2: del data[at:]; break
        elif kind == 3: data.insert(at, 0xFF if random.randrange(2) else random.randrange(256))
        elif kind == 4: data[at] = 0xFF if random.randrange(2) else 0
        elif kind == 5: del data[at]
        else:
            # mutate inside the entropy-coded data: after the last SOS
            p = data.rfind(b"\xff\xda")
            if p > 0 and len(data) - p > 20:
                at = p + 14 + random.randrange(len(data) - p - 16)
                data[at] = random.choice([0xFF, 0x00, random.randrange(256), data[at] ^ 0x10])
    name = src.replace(".jpg", f"_m{k}.jpg")
    open(name, "wb").write(data)
    files.append(name)
big = []
random.seed(777)
for (w, h) in [(640, 480), (1001, 37), (123, 999)]:
    for comps in (1, 3):
        src = f"{out}/big_{w}x{h}_{comps}.pnm"
        with open(src, "wb") as f: f.write(picture(w, h, comps, w + h + comps))
        for s in (["1x1"] if comps == 1 else samplings):
            for q in (30, 90, 100):
                for extra in ([], ["-restart", "1"], ["-progressive"], ["-restart", "7B", "-progressive"]):
                    name = f"{out}/b_{w}x{h}_{comps}_{s}_{q}_{''.join(extra)}.jpg"
                    args = ["cjpeg", "-quality", str(q)] + (["-sample", s] if comps == 3 else ["-grayscale"]) + extra + ["-outfile", name, src]
                    subprocess.run(args, check=True, stderr=subprocess.DEVNULL)
                    big.append(name)
for k in range(6 * len(big)):
    src = big[random.randrange(len(big))]
    data = bytearray(open(src, "rb").read())
    kind = random.randrange(5)
    p = data.rfind(b"\xff\xda")
    for e in range(1 + random.randrange(4)):
        at = p + 14 + random.randrange(len(data) - p - 16)
        if kind == 0: data[at] ^= 1 << random.randrange(8)
        elif kind == 1: data[at] = random.choice([0xFF, 0x00, random.randrange(256)])
        elif kind == 2: del data[at:]; break
        elif kind == 3: data[at:at] = bytes([0xFF, random.choice([0x00, 0xD0 + random.randrange(8), 0xD9, 0xC4, random.randrange(256)])])
        else: del data[at]
    name = src.replace(".jpg", f"_m{k}.jpg")
    open(name, "wb").write(data)
    big.append(name)
files += big
open(f"{out}/list.txt", "w").write("\n".join(files) + "\n")
print(len(files), "files")
