#!/usr/bin/python3
"""Start-up benchmark: launch to first paint, and the memory of the whole process tree, of the
application against a bare WebKitGTK window that loads the same built page. Both are launched
the same way (by WebKitWebDriver with "--automation"), alternately, in one run; the report gives
medians and the application/bare ratios.

Run it inside a display and a session bus, for example:
  xvfb-run -a dbus-run-session -- bench/startup_bench.py \
      --app build/release/app/tovra_app --bare build/release/bench/tovra_bare_window \
      --page build/release/ui/dist [--runs 5]
"""
import argparse, json, os, socket, statistics, subprocess, tempfile, time, urllib.request


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def call(port, method, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=60) as r:
        return json.loads(r.read())["value"]


def tree(root):
    """The pid and all its descendants."""
    children = {}
    for d in os.listdir("/proc"):
        if d.isdigit():
            try:
                stat = open(f"/proc/{d}/stat").read()
                ppid = int(stat[stat.rfind(")") + 2:].split()[1])
                children.setdefault(ppid, []).append(int(d))
            except OSError:
                pass
    out, todo = [], [root]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            for line in open(f"/proc/{p}/smaps_rollup"):
                if line.startswith("Pss:"):
                    total += int(line.split()[1])
        except OSError:
            pass
    return total


FIRST_PAINT = """
const done = arguments[arguments.length - 1];
(function poll() {
  const e = performance.getEntriesByType('paint');
  const p = e.find(x => x.name === 'first-contentful-paint') || e.find(x => x.name === 'first-paint');
  if (p) done(performance.timeOrigin + p.startTime); else setTimeout(poll, 10);
})();
"""


def measure(binary, args, env):
    port = free_port()
    log = tempfile.TemporaryFile()
    driver = subprocess.Popen(["/usr/bin/WebKitWebDriver", f"--port={port}"], stdout=log, stderr=log, env=env)
    try:
        for _ in range(400):
            try:
                call(port, "GET", "/status")
                break
            except OSError:
                time.sleep(0.025)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        launched = time.time() * 1000.0
        session = call(port, "POST", "/session", caps)["sessionId"]
        painted = call(port, "POST", f"/session/{session}/execute/async", {"script": FIRST_PAINT, "args": []})
        time.sleep(2.0)  # let the page settle before reading memory
        # the launched program is the driver's child; the web engine's processes are its children
        memory = pss_kib([p for p in tree(driver.pid) if p != driver.pid])
        try:
            call(port, "DELETE", f"/session/{session}")
        except OSError:
            pass
        return painted - launched, memory
    finally:
        driver.terminate()
        driver.wait(timeout=10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--app", required=True)
    ap.add_argument("--bare", required=True)
    ap.add_argument("--page", required=True)
    ap.add_argument("--runs", type=int, default=5)
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix="tovra_bench_")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_CONFIG_HOME=f"{home}/config", NO_AT_BRIDGE="1")
    results = {"app": [], "bare": []}
    for _ in range(a.runs):
        results["app"].append(measure(os.path.abspath(a.app), ["--automation"], env))
        results["bare"].append(measure(os.path.abspath(a.bare), [os.path.abspath(a.page), "--automation"], env))
    med = {k: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for k, v in results.items()}
    for k in ("app", "bare"):
        print(f"{k:5s} launch->first paint {med[k][0]:8.1f} ms   process tree PSS {med[k][1] / 1024:8.1f} MiB"
              f"   (runs: {', '.join(f'{t:.0f}' for t, _ in results[k])} ms)")
    print(f"ratio app/bare: first paint {med['app'][0] / med['bare'][0]:.2f}, memory {med['app'][1] / med['bare'][1]:.2f}")


if __name__ == "__main__":
    main()
