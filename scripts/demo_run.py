#!/usr/bin/env python3
"""Runs the demo: two simulated AI servers, the VMS host with one engine and four cameras.

Called by scripts/demo after the build. Prints one progress line a second, then a summary table,
and writes a picture of camera 1's last frame (zones, lines and object boxes) as an SVG file.
Exit status 0 when the host ran every step and every camera received object metadata.
"""
import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request
from html import escape

CAMERAS = ["cam1", "cam2", "cam3", "cam4"]
FPS = 25
SECONDS = 20
FRAME_W, FRAME_H = 1920, 1080


def figure(label, points, color):
    return json.dumps({"label": label, "figure": {"points": points, "color": color}},
                      separators=(",", ":"))


def line_figure(label, points, color):
    return json.dumps({"label": label, "figure": {"points": points, "color": color,
                                                  "direction": "absent"}},
                      separators=(",", ":"))


# Every camera watches the same scene: an entrance area, a loitering area, a counting line and a
# rule that combines the entrance with the line; a counter counts the line's crossings.
CAMERA_SETTINGS = {
    "va.Polygon1": figure("Entrance", [[0.30, 0.35], [0.62, 0.35], [0.62, 0.75], [0.30, 0.75]],
                          "#00c853"),
    "va.PEvent1": "Intrusion",
    "va.PEvent1.Dlot.Person": "true",
    "va.Polygon2": figure("Parking", [[0.70, 0.55], [0.97, 0.55], [0.97, 0.92], [0.70, 0.92]],
                          "#2962ff"),
    "va.PEvent2": "Loitering",
    "va.PEvent2.Loitering.Threshold": "3",
    "va.PEvent2.Dlot.Car": "true",
    "va.Line1": line_figure("Gate", [[0.50, 0.10], [0.50, 0.95]], "#ff6d00"),
    "va.LEvent1": "Counting Line",
    "va.LEvent1.Counter": "true",
    "va.LogicalRule1": json.dumps({
        "label": "Entrance then gate",
        "clauses": [{"inputa": {"id": "va.Polygon1", "prev": {"enable": True, "threshold": 5}},
                     "inputb": {"id": "va.Line1"}}],
        "filter": {"type": "dlot", "class": "Person", "confidence_threshold": 50},
    }, separators=(",", ":")),
    "va.Counter1.Enable": "true",
    "va.Counter1.Visible": "true",
    "va.Counter1.Name": "Gate count",
    "va.Counter1.Increment": "Line1",
    "va.Counter1.ThresholdOperator": "Greater than or equal to",
    "va.Counter1.ThresholdValue": "10",
}


def start_sim(binary):
    proc = subprocess.Popen([binary, "--metadata-per-frame", "generated", "--exit-with-stdin"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    try:
        ports = json.loads(line)
        return proc, ports["streamPort"], ports["webPort"]
    except (ValueError, KeyError):
        proc.kill()
        proc.wait()
        raise SystemExit(f"ai_server_sim did not start: {line!r}")


def get_json(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=2) as r:
            return json.loads(r.read().decode())
    except Exception:  # a busy or restarting server shows as unknown for one line
        return None


def scenario(servers):
    engine_values = {}
    for n, (_, stream_port, _) in enumerate(servers, start=1):
        engine_values[f"Server{n}.Address"] = "127.0.0.1"
        engine_values[f"Server{n}.Port"] = str(stream_port)
    steps = [{"op": "engine"},
             {"op": "engineSettings", "engine": 0, "values": engine_values}]
    for n, cam in enumerate(CAMERAS, start=1):
        steps.append({"op": "agent", "engine": 0,
                      "device": {"id": cam, "name": f"Camera {n}", "vendor": "Demo",
                                 "model": "Sim", "firmware": "1.0",
                                 "url": f"rtsp://127.0.0.1/{cam}"}})
        steps.append({"op": "agentSettings", "deviceId": cam, "values": CAMERA_SETTINGS})
        steps.append({"op": "neededMetadataTypes", "deviceId": cam,
                      "eventTypeIds": ["jov.videoa.objectInTheArea", "jov.videoa.linecounter",
                                       "jov.videoa.logical", "jov.videoa.dwell"],
                      "objectTypeIds": ["jov.videoa.person", "jov.videoa.car",
                                        "jov.videoa.counter"]})
    steps.append({"op": "frames", "deviceIds": CAMERAS, "count": FPS * SECONDS, "fps": FPS,
                  "size": 4000, "realtime": True})
    steps.append({"op": "pluginSideSettings", "engine": 0})
    for cam in CAMERAS:
        steps.append({"op": "releaseAgent", "deviceId": cam})
    steps.append({"op": "releaseEngine", "engine": 0})
    return {"steps": steps}


class Tally:
    """Reads the host's output file as it grows."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.objects = {c: 0 for c in CAMERAS}
        self.events = {c: 0 for c in CAMERAS}
        self.event_types = {c: {} for c in CAMERAS}
        self.object_types = {c: set() for c in CAMERAS}
        self.last_objects = {c: None for c in CAMERAS}
        self.diagnostics = []
        self.errors = []
        self.plugin_side = None
        self.timeouts = 0

    def read(self):
        if not os.path.exists(self.path):
            return
        with open(self.path, encoding="utf-8") as f:
            f.seek(self.offset)
            chunk = f.read()
            self.offset = f.tell()
        text = self.partial + chunk
        lines = text.split("\n")
        self.partial = lines.pop()
        for text in lines:
            if text.strip():
                self.take(json.loads(text))

    def take(self, line):
        kind = line.get("kind")
        dev = line.get("deviceId")
        if kind == "objectPacket" and dev in self.objects:
            self.objects[dev] += 1
            self.last_objects[dev] = line
            for item in line["items"]:
                self.object_types[dev].add(item["typeId"])
        elif kind == "eventPacket" and dev in self.events:
            self.events[dev] += 1
            for item in line["items"]:
                t = item["typeId"]
                self.event_types[dev][t] = self.event_types[dev].get(t, 0) + 1
        elif kind == "diagnostic":
            self.diagnostics.append(line)
        elif kind == "error":
            self.errors.append(line)
        elif kind == "pluginSideSettings":
            self.plugin_side = line.get("values", {})
        elif kind == "timeout":
            self.timeouts += 1


def server_view(servers):
    """Per camera: frames the servers received, and the server with its live connection."""
    frames = {c: 0 for c in CAMERAS}
    in_use = {c: "-" for c in CAMERAS}
    for n, (_, _, web_port) in enumerate(servers, start=1):
        state = get_json(web_port, "/_sim/state")
        if not state:
            continue
        stream = state.get("stream", {})
        for conn in stream.get("connections", []) + stream.get("closedConnections", []):
            cam = conn.get("deviceId")
            if cam in frames:
                frames[cam] += conn.get("videoFrames", 0)
                if not conn.get("closed"):
                    in_use[cam] = f"Server {n}"
    return frames, in_use


def short(type_id):
    return type_id.rsplit(".", 1)[-1]


def write_svg(path, camera, settings, packet):
    w, h = FRAME_W / 2, FRAME_H / 2
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{w:g}" height="{h:g}" '
           f'viewBox="0 0 {w:g} {h:g}" font-family="sans-serif" font-size="14">',
           f'<rect width="{w:g}" height="{h:g}" fill="#263238"/>']

    def pts(points):
        return " ".join(f"{p[0] * w:.1f},{p[1] * h:.1f}" for p in points)

    for key in sorted(settings):
        if not (key.startswith("va.Polygon") or key.startswith("va.Line")):
            continue
        fig = json.loads(settings[key])
        points = fig["figure"]["points"]
        color = fig["figure"]["color"]
        label = escape(fig["label"])
        if key.startswith("va.Polygon"):
            out.append(f'<polygon points="{pts(points)}" fill="{color}" fill-opacity="0.2" '
                       f'stroke="{color}" stroke-width="2"/>')
        else:
            out.append(f'<polyline points="{pts(points)}" fill="none" stroke="{color}" '
                       f'stroke-width="3" stroke-dasharray="8 4"/>')
        x, y = points[0][0] * w, points[0][1] * h
        out.append(f'<text x="{x + 4:.1f}" y="{y + 16:.1f}" fill="{color}">{label}</text>')

    if packet:
        for item in packet["items"]:
            bx, by, bw, bh = item["box"]
            if item["typeId"].endswith(".counter"):
                # A counter is a point on the frame: show its name and value there.
                attrs = {a["name"]: a["value"] for a in item.get("attributes", [])}
                text = f"{attrs.get('counter', 'counter')}: {attrs.get('value', '?')}"
                out.append(f'<text x="{bx * w:.1f}" y="{by * h + 14:.1f}" '
                           f'fill="#ffffff">{escape(text)}</text>')
                continue
            if bw <= 0 or bh <= 0:
                continue
            out.append(f'<rect x="{bx * w:.1f}" y="{by * h:.1f}" width="{bw * w:.1f}" '
                       f'height="{bh * h:.1f}" fill="none" stroke="#ffeb3b" stroke-width="2"/>')
            out.append(f'<text x="{bx * w:.1f}" y="{max(by * h - 4, 12):.1f}" '
                       f'fill="#ffeb3b">{escape(short(item["typeId"]))}</text>')
        caption = f"{camera}, frame at {packet['timestampUs']} us"
    else:
        caption = f"{camera}: no object metadata received"
    out.append(f'<text x="8" y="{h - 8:g}" fill="#eceff1">{escape(caption)}</text>')
    out.append("</svg>")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(out) + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    out_dir = os.path.abspath(args.out)
    os.makedirs(out_dir, exist_ok=True)

    servers = []
    host = None
    try:
        servers = [start_sim(os.path.join(build, "ai_server_sim")) for _ in range(2)]
        for n, (_, sp, wp) in enumerate(servers, start=1):
            print(f"AI server {n}: stream port {sp}, web port {wp}")

        scenario_path = os.path.join(out_dir, "scenario.json")
        events_path = os.path.join(out_dir, "events.jsonl")
        with open(scenario_path, "w", encoding="utf-8") as f:
            json.dump(scenario(servers), f, indent=1)
        if os.path.exists(events_path):
            os.remove(events_path)
        host_log = open(os.path.join(out_dir, "host.log"), "w")
        env = dict(os.environ, VIDEO_ANALYTICS_INI_DIR=out_dir)
        host = subprocess.Popen([os.path.join(build, "vms_host"),
                                 "--plugin", os.path.join(build, "libvideo_analytics_plugin.so"),
                                 "--scenario", scenario_path, "--out", events_path],
                                cwd=out_dir, env=env, stdout=host_log, stderr=subprocess.STDOUT)
        print(f"VMS host running: 1 engine, {len(CAMERAS)} cameras, {SECONDS} s at {FPS} fps")

        tally = Tally(events_path)
        started = time.monotonic()
        limit = SECONDS + 40  # the host ends by itself; this only bounds a hung run
        last_in_use = {c: "-" for c in CAMERAS}
        last_frames = {c: 0 for c in CAMERAS}
        while host.poll() is None and time.monotonic() - started < limit:
            time.sleep(1)
            tally.read()
            frames, in_use = server_view(servers)
            for c in CAMERAS:
                last_frames[c] = max(last_frames[c], frames[c])
                if in_use[c] != "-":
                    last_in_use[c] = in_use[c]
            parts = [f"{c}: {frames[c]:4d} fr {tally.objects[c]:4d} obj "
                     f"{tally.events[c]:3d} ev {in_use[c]}" for c in CAMERAS]
            print(f"[{time.monotonic() - started:4.0f}s] " + " | ".join(parts), flush=True)
        if host.poll() is None:
            host.kill()
            print("the VMS host did not finish in time; stopped it")
        status = host.wait()
        tally.read()

        print()
        print(f"{'camera':8} {'server':9} {'frames':>7} {'obj pkts':>9} {'ev pkts':>8}  "
              f"object types / events")
        for c in CAMERAS:
            types = ", ".join(sorted(short(t) for t in tally.object_types[c])) or "-"
            evs = ", ".join(f"{short(t)} x{k}" for t, k in sorted(tally.event_types[c].items()))
            print(f"{c:8} {last_in_use[c]:9} {last_frames[c]:7d} {tally.objects[c]:9d} "
                  f"{tally.events[c]:8d}  {types}; {evs or 'no events'}")
        for n, (_, _, wp) in enumerate(servers, start=1):
            api = get_json(wp, "/_sim/api") or {}
            zones = len(api.get("zones") or {})
            observables = len(api.get("observables") or {})
            line = f"AI server {n}: {zones} zones and {observables} observables configured"
            if tally.plugin_side:
                line += (f", assigned cameras "
                         f"{tally.plugin_side.get(f'Server{n}.AssignedChannels', '?')}, state "
                         f"{tally.plugin_side.get(f'Server{n}.ServerState', '?')}")
            print(line)
        for d in tally.diagnostics:
            print(f"diagnostic ({d['level']}) {d.get('deviceId') or ''}: "
                  f"{d['caption']}: {d['description']}")
        for e in tally.errors:
            print(f"host error in step {e['step']} ({e['op']}): {e['message']}")

        svg_path = os.path.join(out_dir, "camera1.svg")
        write_svg(svg_path, "cam1", CAMERA_SETTINGS, tally.last_objects["cam1"])
        print(f"\nPicture of cam1's last frame: {svg_path}")
        print(f"Host output: {events_path}")

        ok = status == 0 and not tally.errors and all(tally.objects[c] > 0 for c in CAMERAS)
        if not ok:
            print(f"demo FAILED (host exit status {status}, {len(tally.errors)} host errors, "
                  f"cameras without objects: "
                  f"{[c for c in CAMERAS if tally.objects[c] == 0]})")
            return 1
        print("demo finished")
        return 0
    finally:
        if host is not None and host.poll() is None:
            host.kill()
            host.wait()
        for proc, _, _ in servers:
            proc.stdin.close()  # the sims stop at the end of their standard input
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


if __name__ == "__main__":
    sys.exit(main())
