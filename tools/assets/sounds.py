"""The sound cues, synthesised with sox from soft sine and triangle notes.

Each cue is a list of notes; every note becomes one sox-generated file with
its own envelope, the notes are mixed, and the mix is normalised to a
modest peak. Some cues are written at 22050 or 48000 Hz on purpose: a player
that ignores a file's own rate makes them sound wrong.
"""

import os
import subprocess
import tempfile
from dataclasses import dataclass

PEAK_DB = -6.0  # normalised peak, well clear of clipping


@dataclass
class Note:
    freq: float
    start: float
    length: float
    level: float = 1.0
    wave: str = "sine"
    shape: str = "l"  # sox fade shape: l decays like a bell, q is a soft swell


def chime(freq, start, length, level=1.0):
    """A bell-like tone: a fundamental with a quiet octave and twelfth."""
    return [Note(freq, start, length, level), Note(freq * 2, start, length * 0.6, level * 0.22),
            Note(freq * 3, start, length * 0.35, level * 0.08, "triangle")]


def pad(freq, start, length, level=1.0):
    return [Note(freq, start, length, level, "sine", "q")]


C5, D5, E5, F5, G5, A5, B5 = 523.25, 587.33, 659.26, 698.46, 783.99, 880.0, 987.77
C6, D6, E6, G6, A4, E4, G4, C4 = 1046.5, 1174.66, 1318.51, 1567.98, 440.0, 329.63, 392.0, 261.63


def ring_burst(start, lo, hi, count=8, step=0.075):
    notes = []
    for i in range(count):
        notes += chime(hi if i % 2 else lo, start + i * step, 0.22, 0.7)
    return notes


def ringback(start):
    notes = pad(A4, start, 1.1, 0.8) + pad(C5 * 1.0595, start, 1.1, 0.55)
    return notes + pad(E5, start, 1.1, 0.3)


@dataclass
class Cue:
    name: str
    rate: int
    channels: int
    notes: list
    tail: float = 0.12  # silence after the last note ends
    tremolo: tuple = ()


CUES = [
    Cue("Login.wav", 44100, 2,
        chime(C5, 0.0, 0.9, 0.8) + chime(E5, 0.14, 0.9, 0.8) + chime(G5, 0.28, 0.9, 0.8) +
        chime(C6, 0.42, 1.1, 0.9)),
    Cue("MessageIncoming.wav", 22050, 1, chime(E6, 0.0, 0.35, 0.9) + chime(B5, 0.09, 0.5, 0.9)),
    Cue("MessageOutgoing.wav", 48000, 1, chime(G5, 0.0, 0.18, 0.8) + chime(D6, 0.05, 0.24, 0.7)),
    Cue("MessageReceived.wav", 22050, 1, chime(G5, 0.0, 0.45, 0.9) + chime(D6, 0.12, 0.6, 0.9)),
    Cue("FriendOnline.wav", 44100, 2,
        chime(G5, 0.0, 0.6, 0.7) + chime(B5, 0.08, 0.6, 0.7) + chime(D6, 0.16, 0.6, 0.7) +
        chime(G6, 0.24, 0.8, 0.6)),
    Cue("CallIncoming.wav", 48000, 2,
        ring_burst(0.0, G5, B5) + ring_burst(0.7, G5, B5) + ring_burst(2.0, G5, B5) +
        ring_burst(2.7, G5, B5), tail=0.3),
    Cue("CallOutgoing.wav", 22050, 1, ringback(0.0) + ringback(3.0), tail=0.6,
        tremolo=(14, 35)),
    Cue("CallHangup.wav", 44100, 1, chime(E5, 0.0, 0.4, 0.9) + chime(C5, 0.16, 0.6, 0.9)),
    Cue("EchoGreeting.wav", 44100, 2,
        chime(C5, 0.0, 0.6, 0.7) + chime(G5, 0.25, 0.6, 0.7) + chime(E5, 0.5, 0.6, 0.7) +
        chime(C6, 0.75, 0.8, 0.7) + pad(C4, 0.0, 1.9, 0.35) + pad(G4, 0.0, 1.9, 0.25)),
    Cue("Beep.wav", 48000, 1, pad(A5, 0.0, 0.3, 1.0) + pad(A5 * 2, 0.0, 0.3, 0.15)),
]

RINGING = {"CallIncoming.wav", "CallOutgoing.wav"}


def sox(*args):
    subprocess.run(["sox", "-R", "-V1", *map(str, args)], check=True)


def render_cue(cue, out_path, tmp):
    total = max(n.start + n.length for n in cue.notes) + cue.tail
    parts = []
    for i, n in enumerate(cue.notes):
        part = os.path.join(tmp, f"n{i}.wav")
        attack = 0.006 if n.shape == "l" else min(0.08, n.length / 4)
        # Intermediate files are float so that mixing many notes adds no dither noise.
        sox("-n", "-r", cue.rate, "-c", 1, "-e", "floating-point", "-b", 32, part, "synth", f"{n.length:.4f}", n.wave,
            f"{n.freq:.3f}", "vol", f"{0.25 * n.level:.4f}", "fade", n.shape, f"{attack:.4f}",
            f"{n.length:.4f}", f"{n.length - attack:.4f}", "pad", f"{n.start:.4f}",
            f"{max(0.0, total - n.start - n.length):.4f}")
        parts.append(part)
    mixed = os.path.join(tmp, "mix.wav")
    if len(parts) == 1:
        os.replace(parts[0], mixed)
    else:
        args = []
        for p in parts:
            args += ["-v", "1", p]
        sox("-m", *args, "-e", "floating-point", "-b", 32, mixed)
    effects = []
    if cue.tremolo:
        effects += ["tremolo", *cue.tremolo]
    effects += ["gain", "-n", PEAK_DB]
    if cue.channels == 2:
        effects += ["remix", "1", "1"]
    sox(mixed, "-b", 16, "-e", "signed-integer", "-c", cue.channels, out_path, *effects)


def write_sounds(out_dir):
    os.makedirs(out_dir, exist_ok=True)
    for cue in CUES:
        with tempfile.TemporaryDirectory() as tmp:
            render_cue(cue, os.path.join(out_dir, cue.name), tmp)
