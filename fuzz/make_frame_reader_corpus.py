#!/usr/bin/env python3
"""Writes the seeds of the frame reader's fuzz target into fuzz/frame_reader_corpus/.

    fuzz/make_frame_reader_corpus.py [--sim build/ai_server_sim]

The replies and metadata frames are the bytes that the simulated AI server really sends: for
each reply mode a simulator is started on loopback, sent an open command (and for the generated
scene a few video frames), and what comes back is kept as it came. Beside them stand frames no
server should send: invalid headers of every kind, a reply and a metadata document nested deep,
and streams that mix them.

Each seed is one byte that picks how the fuzz target cuts the stream into reads (byte % 61 + 1
bytes a piece), followed by the stream. The seeds are committed; run this again only when the
simulator's frames change.
"""

import argparse
import json
import os
import select
import socket
import struct
import subprocess
import sys
import time

MAGIC = 0x99AABBCC11223344
COMMAND, RESULT, VIDEO, METADATA = 0, 1, 2, 3
MAX_LENGTH = 4194304
HERE = os.path.dirname(os.path.abspath(__file__))


def header(frame_type, length, magic=MAGIC):
    return struct.pack("<QiI8x", magic, frame_type, length & 0xFFFFFFFF)


def frame(frame_type, body):
    return header(frame_type, len(body)) + body


def open_command(device_id="cam-1", name="Camera 1"):
    text = json.dumps({"command": "zylopen2", "deviceid": device_id, "devicename": name},
                      separators=(",", ":"), sort_keys=True).encode()
    return frame(COMMAND, text + b"\0")


def video_frame(index, size=200):
    data = bytes((index + j) & 0xFF for j in range(size))
    video = struct.pack("<32siiiIq", b"H264", 1920, 1080, size, 1 if index == 0 else 0,
                        1_700_000_000_000_000 + index * 40_000)
    return frame(VIDEO, video + data)


class Sim:
    """One simulator on loopback, stopped when its standard input closes."""

    def __init__(self, binary, args):
        self.process = subprocess.Popen([binary, "--stream-port", "0", "--web-port", "0",
                                         "--exit-with-stdin"] + args,
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
        line = self.process.stdout.readline()
        self.stream_port = json.loads(line)["streamPort"]

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=10)


def exchange(port, to_send, want_frames, timeout_s=5.0):
    """Sends the bytes, then reads until want_frames whole frames came or the time is up."""
    received = b""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout_s) as s:
        s.sendall(to_send)
        deadline = time.monotonic() + timeout_s
        while time.monotonic() < deadline:
            if count_frames(received) >= want_frames:
                break
            ready, _, _ = select.select([s], [], [], 0.1)
            if not ready:
                continue
            chunk = s.recv(65536)
            if not chunk:
                break
            received += chunk
    return received


def count_frames(data):
    count, at = 0, 0
    while at + 24 <= len(data):
        length = struct.unpack_from("<i", data, at + 12)[0]
        if at + 24 + max(length, 0) > len(data):
            break
        at += 24 + max(length, 0)
        count += 1
    return count


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--sim", default=os.path.join(HERE, "..", "build", "ai_server_sim"))
    parser.add_argument("--out", default=os.path.join(HERE, "frame_reader_corpus"))
    options = parser.parse_args()
    os.makedirs(options.out, exist_ok=True)
    seeds = {}

    # The simulator's answers to the open command, one per reply mode.
    modes = {
        "open_success": ["--open-reply", "success"],
        "open_refused_code1": ["--open-reply", "refuse:1"],
        "open_refused_code2": ["--open-reply", "refuse:2"],
        "open_refused_code3": ["--open-reply", "refuse:3"],
        "open_refused_code4": ["--open-reply", "refuse:4"],
        "open_refused_code7_unknown_command": ["--open-reply", "refuse:7:Unknown command"],
        "open_unknown_command": ["--open-reply", "unknown"],
        "open_not_json": ["--open-reply", "notjson"],
        "open_unreadable": ["--open-reply", "unreadable"],
    }
    for name, args in modes.items():
        sim = Sim(options.sim, args)
        try:
            seeds[name] = exchange(sim.stream_port, open_command(), 1)
        finally:
            sim.close()

    # A command the server does not know gets its own refusal.
    sim = Sim(options.sim, [])
    try:
        text = json.dumps({"command": "zylfoo"}, separators=(",", ":")).encode() + b"\0"
        seeds["reply_to_an_unknown_command"] = exchange(sim.stream_port, frame(COMMAND, text), 1)
    finally:
        sim.close()

    # The generated scene: the open answer, then one metadata frame per video frame.
    sim = Sim(options.sim, ["--metadata-per-frame", "generated"])
    try:
        frames = open_command() + b"".join(video_frame(i) for i in range(12))
        seeds["metadata_generated_scene"] = exchange(sim.stream_port, frames, 13)
    finally:
        sim.close()

    for name, data in seeds.items():
        if count_frames(data) == 0:
            sys.exit(f"make_frame_reader_corpus: no frame from the simulator for {name}")

    success = seeds["open_success"]
    metadata = seeds["metadata_generated_scene"]

    # Headers no server should send; each is followed by a good answer, as a stream goes on.
    seeds["invalid_magic"] = header(RESULT, 16, 0x1122334455667788) + b"x" * 16 + success
    seeds["invalid_type_6"] = header(6, 8) + b"y" * 8 + success
    seeds["invalid_type_minus_1"] = header(-1, 8) + b"z" * 8 + success
    seeds["invalid_negative_length"] = header(RESULT, -100) + success
    seeds["invalid_length_beyond_4mib"] = header(RESULT, MAX_LENGTH + 1) + b"{" * 64
    seeds["types_4_and_5_and_empty_bodies"] = (frame(4, b"abc") + frame(5, b"") + frame(RESULT, b"")
                                               + frame(METADATA, b"") + success)
    seeds["open_refused_without_code_or_msg"] = frame(
        RESULT, b'{"command":"zylopen2","result":false,"err_msg":{"why":["busy",1]}}')
    # Members of unusual types: numbers with fractions, negative and out of range, booleans
    # for numbers, a code that is text.
    seeds["open_success_odd_numbers"] = frame(
        RESULT, b'{"command":"zylopen2","result":true,"zylch":2.7,"web_port":-8080}')
    seeds["open_success_huge_numbers"] = frame(
        RESULT, b'{"command":"zylopen2","result":true,"zylch":1e300,"web_port":18446744073709551615}')
    seeds["open_refused_boolean_code"] = frame(
        RESULT, b'{"command":"zylopen2","result":false,"err_code":true,"msg":"Unknown command"}')
    seeds["open_refused_code_as_text"] = frame(
        RESULT, b'{"command":"zylopen2","result":false,"err_code":"3","err_msg":null}')
    seeds["text_after_nul"] = frame(RESULT, b'{"command":"zylopen2","result":false,"err_code":2}'
                                    + b"\0" + b"}}not parsed")
    seeds["valid_length_4mib_cut_short"] = header(METADATA, MAX_LENGTH) + b'{"timestamp":'

    # Nested deep: a refusal whose message is a deep array (written to the log as JSON text, it
    # once ran the client out of stack), a metadata document deep in objects. Both are far past
    # what the reader of a peer's JSON takes.
    reply_depth, document_depth = 20000, 20000
    seeds["deep_open_reply"] = frame(RESULT, b'{"command":"zylopen2","result":false,"err_msg":'
                                     + b"[" * reply_depth + b"]" * reply_depth + b"}")
    seeds["deep_metadata_document"] = frame(METADATA, b'{"timestamp":"1","objects":[{"typename":'
                                            b'"person","attr":' + b'{"a":' * document_depth
                                            + b"1" + b"}" * document_depth + b"}]}")

    # A stream of everything at once.
    seeds["mixed_stream"] = (success + metadata + seeds["invalid_magic"]
                             + seeds["open_refused_code2"])

    # One selector byte in front: most seeds as one read, some cut into small pieces.
    small_pieces = {"open_success": 0, "metadata_generated_scene": 6, "mixed_stream": 22,
                    "invalid_negative_length": 3}
    for name, data in sorted(seeds.items()):
        selector = small_pieces.get(name, 60)
        with open(os.path.join(options.out, name), "wb") as f:
            f.write(bytes([selector]) + data)
        print(f"{name}: {len(data)} bytes, {count_frames(data)} frame(s), pieces of "
              f"{selector % 61 + 1}")


if __name__ == "__main__":
    main()
