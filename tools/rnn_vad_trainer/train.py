#!/usr/bin/python3
"""Trains the 8-bit weight block of the RNN voice activity detector.

Runs by hand (never in CI) and is reproducible from its seed:

  tools/rnn_vad_trainer/train.py --features build/.../rnn_vad_features \
      --out audio-processing/tambrel-agc2/rnn_vad/weights/rnn_vad_weights.v1.bin

1. Speech material comes from make_material.sh (espeak-ng, several voices and
   languages). Utterances are strung into tracks with silent gaps, set to a range of
   levels and mixed with white, pink, brown or babble noise at a range of SNRs; there
   are also noise-only and silent tracks.
2. Every mix goes through the detector's own feature extractor (the C++ program
   rnn_vad_features), so the network is trained on exactly the features it sees.
3. Labels come from the clean speech's energy: a frame is speech when the 20 ms
   window ending with it holds at least -35 dB of the track's loudest 10 ms.
4. The network (42 -> 24 tansig -> 24 GRU with rectified candidate -> 1 sigmoid) is
   trained by back-propagation through time on 150-frame chunks from a zero state
   (the detector's periodic reset), silent frames clearing the state as the detector
   does. The fixed values (input-layer bias, output layer, and the leading entries of
   the four stored tables) never move. A final phase trains through the 8-bit
   rounding, and the block is written in the stored layout (4536 signed bytes).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import time
import wave

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

RATE = 16000
FRAME = RATE // 100
CHUNK = 150  # frames between the detector's periodic resets
N_IN, N_DENSE, N_GRU = 42, 24, 24
BLOCK_SIZE = N_IN * N_DENSE + 3 * N_GRU + 2 * N_DENSE * 3 * N_GRU  # 4536

# Values that hold exactly in the block and beside it.
INPUT_BIAS = [38, -6, 127, 127, 127, -43, -127, 78, 127, 5, 127, 123,
              127, 127, -128, -76, -126, 28, 127, 125, -30, 127, -89, -20]
OUTPUT_WEIGHTS = [127, 127, 127, 127, 127, 20, 127, -126, -126, -54, 14, 125,
                  -126, -126, 127, -125, -126, 127, -127, -127, -57, -30, 127, 80]
OUTPUT_BIAS = -50
FIXED_INPUT_WEIGHTS = [-10, 0, -3, 1, -8, -6, 3, -13]
FIXED_HIDDEN_BIAS = [124, 125, -57, -126, 53, 123]
FIXED_HIDDEN_WEIGHTS = [-124, 23, -123, -33]
FIXED_RECURRENT_WEIGHTS = [65, 83, 35, 56]

LOW, HIGH = -128 / 256, 127 / 256
HERE = os.path.dirname(os.path.abspath(__file__))


def read_wav(path):
    with wave.open(path, "rb") as w:
        assert w.getframerate() == RATE and w.getnchannels() == 1 and w.getsampwidth() == 2
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.float64)


def write_wav(path, samples):
    data = np.clip(np.round(samples), -32768, 32767).astype("<i2")
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(data.tobytes())


def db(x):
    return 10.0 ** (x / 20.0)


def rms(x):
    return float(np.sqrt(np.mean(x * x) + 1e-12))


def coloured_noise(rng, n, kind):
    white = rng.standard_normal(n)
    if kind == "white":
        return white
    spectrum = np.fft.rfft(white)
    f = np.arange(len(spectrum), dtype=np.float64)
    f[0] = 1.0
    spectrum /= np.sqrt(f) if kind == "pink" else f
    out = np.fft.irfft(spectrum, n)
    return out / rms(out)


def make_tracks(rng, utterances):
    """Strings shuffled utterances into tracks of about 30 s with silent gaps."""
    order = rng.permutation(len(utterances))
    tracks, current, length = [], [np.zeros(int(0.5 * RATE))], 0
    for k in order:
        current.append(utterances[k])
        current.append(np.zeros(int(rng.uniform(0.15, 2.0) * RATE)))
        length += len(utterances[k])
        if length > 30 * RATE:
            tracks.append(np.concatenate(current))
            current, length = [np.zeros(int(0.3 * RATE))], 0
    if length:
        tracks.append(np.concatenate(current))
    return tracks


def babble(rng, utterances, n):
    out = np.zeros(n)
    for _ in range(5):
        pieces, length = [], 0
        while length < n:
            u = utterances[rng.integers(len(utterances))]
            pieces.append(u)
            length += len(u)
        talker = np.concatenate(pieces)
        start = rng.integers(0, length - n + 1)
        out += talker[start:start + n] / (rms(talker) + 1e-9)
    return out / rms(out)


def frame_labels(clean, frames):
    e = np.array([np.sum(clean[i * FRAME:(i + 1) * FRAME] ** 2) for i in range(frames)])
    window = e + np.concatenate([[0.0], e[:-1]])
    return (window >= e.max() * db(-35.0) ** 2).astype(np.float64)


def features_of(tool, samples, workdir):
    path = os.path.join(workdir, "mix.wav")
    write_wav(path, samples)
    out = subprocess.run([tool, path], check=True, capture_output=True).stdout
    values = np.array(out.split(), dtype=np.float64).reshape(-1, N_IN + 1)
    return values[:, 1:], values[:, 0] == 0.0


def build_dataset(rng, tool, utterances, workdir):
    """(features, active mask, labels) per mix."""
    data = []
    tracks = make_tracks(rng, utterances)
    for t, track in enumerate(tracks):
        for _ in range(5):
            kind = rng.choice(["none", "white", "pink", "brown", "babble"],
                              p=[0.15, 0.25, 0.25, 0.15, 0.2])
            level = rng.uniform(-50.0, -6.0)  # speech peak, dBFS
            speech = track / np.max(np.abs(track)) * db(level) * 32768.0
            mix = speech.copy()
            if kind != "none":
                active = speech[np.abs(speech) > 1e-3 * np.max(np.abs(speech))]
                snr = rng.uniform(-3.0, 30.0) if kind != "babble" else rng.uniform(8.0, 30.0)
                noise = (babble(rng, utterances, len(track)) if kind == "babble"
                         else coloured_noise(rng, len(track), kind))
                mix += noise * rms(active) * db(-snr)
            feats, active_mask = features_of(tool, mix, workdir)
            labels = frame_labels(speech, len(feats))
            data.append((feats, active_mask, labels))
        print(f"track {t + 1}/{len(tracks)}", file=sys.stderr)
    # Noise only, quiet to loud, and silence with a little noise.
    for _ in range(24):
        n = int(rng.uniform(8.0, 20.0) * RATE)
        kind = rng.choice(["white", "pink", "brown", "babble-far"])
        if kind == "babble-far":
            noise = babble(rng, utterances, n) * db(rng.uniform(-65.0, -45.0)) * 32768.0
        else:
            noise = coloured_noise(rng, n, kind) * db(rng.uniform(-75.0, -15.0)) * 32768.0
        feats, active_mask = features_of(tool, noise, workdir)
        data.append((feats, active_mask, np.zeros(len(feats))))
    print(f"{sum(len(d[0]) for d in data)} frames", file=sys.stderr)
    return data


class Net:
    def __init__(self, rng):
        s = 0.15
        self.w1 = rng.normal(0, s, (N_IN, N_DENSE))
        self.b = rng.normal(0, s, 3 * N_GRU)
        self.w = rng.normal(0, s, (N_DENSE, 3 * N_GRU))
        self.r = rng.normal(0, s, (N_GRU, 3 * N_GRU))
        self.b1 = np.array(INPUT_BIAS) / 256.0
        self.wo = np.array(OUTPUT_WEIGHTS) / 256.0
        self.bo = OUTPUT_BIAS / 256.0
        self.fix()

    def params(self):
        return [self.w1, self.b, self.w, self.r]

    def fix(self):
        for p in self.params():
            np.clip(p, LOW, HIGH, out=p)
        self.w1.reshape(-1)[:8] = np.array(FIXED_INPUT_WEIGHTS) / 256.0
        self.b[:6] = np.array(FIXED_HIDDEN_BIAS) / 256.0
        self.w.reshape(-1)[:4] = np.array(FIXED_HIDDEN_WEIGHTS) / 256.0
        self.r.reshape(-1)[:4] = np.array(FIXED_RECURRENT_WEIGHTS) / 256.0

    def quantised(self):
        return [np.round(p * 256.0) / 256.0 for p in self.params()]


def sigmoid(x):
    return 1.0 / (1.0 + np.exp(-x))


def run(net, weights, x, m, y=None, class_weight=1.0):
    """Forward over (B, T, 42); with labels, also the gradients of the loss."""
    w1, b, w, r = weights
    bsz, steps, _ = x.shape
    n = N_GRU
    h = np.zeros((bsz, n))
    cache = []
    out = np.zeros((bsz, steps))
    for t in range(steps):
        a = np.tanh(net.b1 + x[:, t] @ w1)
        pre = b + a @ w
        z = sigmoid(pre[:, :n] + h @ r[:, :n])
        rr = sigmoid(pre[:, n:2 * n] + h @ r[:, n:2 * n])
        hr = h * rr
        cpre = pre[:, 2 * n:] + hr @ r[:, 2 * n:]
        c = np.maximum(cpre, 0.0)
        mt = m[:, t:t + 1]
        hn = mt * (z * h + (1.0 - z) * c)
        out[:, t] = sigmoid(net.bo + hn @ net.wo) * m[:, t]
        cache.append((a, z, rr, h, hr, cpre, c))
        h = hn
    if y is None:
        return out
    weight = m * np.where(y > 0.5, class_weight, 1.0)
    norm = weight.sum() + 1e-9
    p = np.clip(out, 1e-7, 1 - 1e-7)
    loss = -np.sum(weight * (y * np.log(p) + (1 - y) * np.log(1 - p))) / norm
    g = [np.zeros_like(v) for v in (w1, b, w, r)]
    dh_next = np.zeros((bsz, n))
    for t in reversed(range(steps)):
        a, z, rr, hp, hr, cpre, c = cache[t]
        dlogit = weight[:, t] * (out[:, t] - y[:, t]) / norm
        dh = dh_next + dlogit[:, None] * net.wo[None, :]
        dh *= m[:, t:t + 1]
        dz = dh * (hp - c)
        dc = dh * (1.0 - z)
        dhp = dh * z
        dcpre = dc * (cpre > 0.0)
        dhr = dcpre @ r[:, 2 * n:].T
        dhp += dhr * rr
        drr = dhr * hp
        dzp = dz * z * (1.0 - z)
        drp = drr * rr * (1.0 - rr)
        dpre = np.concatenate([dzp, drp, dcpre], axis=1)
        g[1] += dpre.sum(axis=0)
        g[2] += a.T @ dpre
        g[3][:, :n] += hp.T @ dzp
        g[3][:, n:2 * n] += hp.T @ drp
        g[3][:, 2 * n:] += hr.T @ dcpre
        dhp += dzp @ r[:, :n].T + drp @ r[:, n:2 * n].T
        da = dpre @ w.T
        g[0] += x[:, t].T @ (da * (1.0 - a * a))
        dh_next = dhp
    return loss, g


def chunks(rng, data, count):
    xs, ms, ys = [], [], []
    lengths = np.array([len(d[0]) for d in data], dtype=np.float64)
    picks = rng.choice(len(data), size=count, p=lengths / lengths.sum())
    for k in picks:
        f, m, y = data[k]
        start = rng.integers(0, max(len(f) - CHUNK, 0) + 1)
        sl = slice(start, start + CHUNK)
        pad = CHUNK - len(f[sl])
        xs.append(np.pad(f[sl], ((0, pad), (0, 0))))
        ms.append(np.pad(m[sl].astype(np.float64), (0, pad)))
        ys.append(np.pad(y[sl], (0, pad)))
    return np.stack(xs), np.stack(ms), np.stack(ys)


def evaluate(net, weights, data):
    speech, noise = [], []
    for f, m, y in data:
        p = run(net, weights, f[None], m[None].astype(np.float64))[0]
        speech.append(p[(y > 0.5) & m])
        noise.append(p[(y < 0.5) & m])
    s, nz = np.concatenate(speech), np.concatenate(noise)
    accuracy = (np.sum(s > 0.5) + np.sum(nz <= 0.5)) / (len(s) + len(nz))
    return float(s.mean()), float(nz.mean()), float(accuracy)


def train(net, rng, data, epochs, lr, quantise):
    state = [(np.zeros_like(p), np.zeros_like(p)) for p in net.params()]
    beta1, beta2, step = 0.9, 0.999, 0
    started = time.time()
    for epoch in range(epochs):
        x, m, y = chunks(rng, data, 128)
        weights = net.quantised() if quantise else net.params()
        loss, grads = run(net, weights, x, m, y, class_weight=1.0)
        step += 1
        rate = lr * (0.3 if epoch > 0.7 * epochs else 1.0)
        for p, g, (m1, m2) in zip(net.params(), grads, state):
            m1 *= beta1
            m1 += (1 - beta1) * g
            m2 *= beta2
            m2 += (1 - beta2) * g * g
            p -= rate * (m1 / (1 - beta1 ** step)) / (np.sqrt(m2 / (1 - beta2 ** step)) + 1e-8)
        net.fix()
        if epoch % 100 == 0:
            print(f"step {epoch} loss {loss:.4f} ({time.time() - started:.0f} s)", file=sys.stderr)


def block_of(net):
    q = [np.clip(np.round(p * 256.0), -128, 127).astype(np.int8) for p in net.params()]
    block = np.concatenate([v.reshape(-1) for v in q])
    assert len(block) == BLOCK_SIZE
    assert list(block[:8]) == FIXED_INPUT_WEIGHTS
    assert list(block[1008:1014]) == FIXED_HIDDEN_BIAS
    assert list(block[1080:1084]) == FIXED_HIDDEN_WEIGHTS
    assert list(block[2808:2812]) == FIXED_RECURRENT_WEIGHTS
    return block


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--features", required=True, help="path of the rnn_vad_features program")
    parser.add_argument("--out", required=True, help="weight block to write")
    parser.add_argument("--material", help="material made by make_material.sh ... train")
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--steps", type=int, default=600)
    parser.add_argument("--cache", help="keep the extracted features in this .npz file")
    args = parser.parse_args()

    rng = np.random.default_rng(args.seed)
    if args.cache and os.path.exists(args.cache):
        saved = np.load(args.cache)
        data = [(saved[f"f{k}"], saved[f"m{k}"], saved[f"y{k}"]) for k in range(int(saved["n"]))]
        rng = np.random.default_rng([args.seed, 1])
    else:
        data = make_data(args, rng)
        if args.cache:
            arrays = {"n": len(data)}
            for k, (f, m, y) in enumerate(data):
                arrays.update({f"f{k}": f, f"m{k}": m, f"y{k}": y})
            np.savez(args.cache, **arrays)
        rng = np.random.default_rng([args.seed, 1])
    train_and_write(args, rng, data)


def make_data(args, rng):
    with tempfile.TemporaryDirectory() as workdir:
        material = args.material
        if material is None:
            material = os.path.join(workdir, "material")
            subprocess.run(["sh", os.path.join(HERE, "make_material.sh"), material, "train"],
                           check=True)
        names = sorted(os.listdir(os.path.join(material, "speech")))
        utterances = [read_wav(os.path.join(material, "speech", n)) for n in names]
        return build_dataset(rng, args.features, utterances, workdir)


def train_and_write(args, rng, data):
    order = rng.permutation(len(data))
    held = set(order[: max(1, len(data) // 10)].tolist())
    training = [d for k, d in enumerate(data) if k not in held]
    validation = [d for k, d in enumerate(data) if k in held]

    net = Net(rng)
    train(net, rng, training, args.steps, 0.01, quantise=False)
    print("float: speech %.3f noise %.3f accuracy %.3f" % evaluate(net, net.params(), validation),
          file=sys.stderr)
    train(net, rng, training, args.steps // 3, 0.002, quantise=True)
    print("8-bit: speech %.3f noise %.3f accuracy %.3f" % evaluate(net, net.quantised(), validation),
          file=sys.stderr)
    block_of(net).tofile(args.out)
    print(f"wrote {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()
