#!/usr/bin/python3
"""Start-up benchmark: launch to first paint, and the memory of the whole process tree, of the
shipped application against a bare WebKitGTK window that loads the same built page. Both are
started as a user starts them (no automation, no extra flags), alternately, and watched from
outside through the X display, so both are measured on the same event: first paint is the moment
the program's window first shows more than one colour. Until the page draws, the window is one
colour (black, then the theme's background, at times the page's bare background), so this is the
page's first content on screen; the window is read every few milliseconds through shared memory.
The memory is the PSS of the program and every process under it, read --settle seconds after
first paint. Each run then ends the whole tree (SIGTERM, then SIGKILL), so the benchmark finishes
by itself. The report gives medians and the application/bare ratios.

Needs a tree configured with -DTOVRA_BENCH=ON (scripts/test builds build/release so), with the
targets tovra_app and tovra_bare_window built. Run it inside a display and a session bus:
  xvfb-run -a dbus-run-session -- bench/startup_bench.py \
      --app build/release/app/tovra_app --bare build/release/bench/tovra_bare_window \
      --page build/release/ui/dist [--runs 5]
--app may be given more than once as NAME=PATH (for example before=... after=...): every
application is then measured in the same rotation with the bare window, each against it. The
machine's load average is printed with the figures, since a busy machine moves them all.
"""
import argparse, ctypes, os, shutil, signal, statistics, subprocess, sys, tempfile, time
from ctypes import CFUNCTYPE, POINTER, Structure, byref, c_char_p, c_int, c_long, c_uint, c_ulong, c_void_p

APP_ID = "com.tovra.desktop"  # a launch while this name is owned only hands over to that instance
POLL = 0.005


class XImage(Structure):
    _fields_ = [("width", c_int), ("height", c_int), ("xoffset", c_int), ("format", c_int), ("data", c_void_p),
                ("byte_order", c_int), ("bitmap_unit", c_int), ("bitmap_bit_order", c_int), ("bitmap_pad", c_int),
                ("depth", c_int), ("bytes_per_line", c_int), ("bits_per_pixel", c_int), ("red_mask", c_ulong),
                ("green_mask", c_ulong), ("blue_mask", c_ulong), ("obdata", c_void_p),
                ("create_image", c_void_p), ("destroy_image", CFUNCTYPE(c_int, c_void_p))]


class XWindowAttributes(Structure):
    _fields_ = [("x", c_int), ("y", c_int), ("width", c_int), ("height", c_int), ("border_width", c_int),
                ("depth", c_int), ("visual", c_void_p), ("root", c_ulong), ("class_", c_int), ("bit_gravity", c_int),
                ("win_gravity", c_int), ("backing_store", c_int), ("backing_planes", c_ulong),
                ("backing_pixel", c_ulong), ("save_under", c_int), ("colormap", c_ulong), ("map_installed", c_int),
                ("map_state", c_int), ("all_event_masks", c_long), ("your_event_mask", c_long),
                ("do_not_propagate_mask", c_long), ("override_redirect", c_int), ("screen", c_void_p)]


class XShmSegmentInfo(Structure):
    _fields_ = [("shmseg", c_ulong), ("shmid", c_int), ("shmaddr", c_void_p), ("readOnly", c_int)]


class Display:
    """The few Xlib calls needed to find a program's window and read its pixels."""

    errors = 0

    # Windows may vanish between two calls; Xlib's default handler would end this process.
    @staticmethod
    @CFUNCTYPE(c_int, c_void_p, c_void_p)
    def _count_error(display, event):
        Display.errors += 1
        return 0

    def __init__(self):
        x = self.x = ctypes.CDLL("libX11.so.6")
        x.XOpenDisplay.restype, x.XOpenDisplay.argtypes = c_void_p, [c_char_p]
        x.XDefaultRootWindow.restype, x.XDefaultRootWindow.argtypes = c_ulong, [c_void_p]
        x.XDefaultVisual.restype, x.XDefaultVisual.argtypes = c_void_p, [c_void_p, c_int]
        x.XDisplayWidth.argtypes = x.XDisplayHeight.argtypes = x.XDefaultDepth.argtypes = [c_void_p, c_int]
        x.XInternAtom.restype, x.XInternAtom.argtypes = c_ulong, [c_void_p, c_char_p, c_int]
        x.XQueryTree.argtypes = [c_void_p, c_ulong, POINTER(c_ulong), POINTER(c_ulong),
                                 POINTER(POINTER(c_ulong)), POINTER(c_uint)]
        x.XGetWindowProperty.argtypes = [c_void_p, c_ulong, c_ulong, c_long, c_long, c_int, c_ulong,
                                         POINTER(c_ulong), POINTER(c_int), POINTER(c_ulong), POINTER(c_ulong),
                                         POINTER(c_void_p)]
        x.XGetWindowAttributes.argtypes = [c_void_p, c_ulong, POINTER(XWindowAttributes)]
        x.XTranslateCoordinates.argtypes = [c_void_p, c_ulong, c_ulong, c_int, c_int, POINTER(c_int),
                                            POINTER(c_int), POINTER(c_ulong)]
        x.XGetImage.restype = POINTER(XImage)
        x.XGetImage.argtypes = [c_void_p, c_ulong, c_int, c_int, c_uint, c_uint, c_ulong, c_int]
        x.XFree.argtypes = [c_void_p]
        x.XSync.argtypes = [c_void_p, c_int]
        x.XSetErrorHandler(self._count_error)
        self.d = x.XOpenDisplay(None)
        if not self.d:
            sys.exit("startup_bench: no X display (run it under xvfb-run)")
        self.root = x.XDefaultRootWindow(self.d)
        self.size = (x.XDisplayWidth(self.d, 0), x.XDisplayHeight(self.d, 0))
        self.pid_atom = x.XInternAtom(self.d, b"_NET_WM_PID", False)
        self.shm_image = self._attach_shared_screen()

    def _attach_shared_screen(self):
        """An image of the whole screen in shared memory, or None when the server cannot share.
        A plain XGetImage of a window costs tens of milliseconds of this process's time, which would
        both coarsen the reading and take CPU from the program being measured."""
        try:
            xext = self.xext = ctypes.CDLL("libXext.so.6")
            libc = ctypes.CDLL(None, use_errno=True)
        except OSError:
            return None
        xext.XShmQueryExtension.argtypes = [c_void_p]
        xext.XShmCreateImage.restype = POINTER(XImage)
        xext.XShmCreateImage.argtypes = [c_void_p, c_void_p, c_uint, c_int, c_void_p, POINTER(XShmSegmentInfo),
                                         c_uint, c_uint]
        xext.XShmAttach.argtypes = [c_void_p, POINTER(XShmSegmentInfo)]
        xext.XShmGetImage.argtypes = [c_void_p, c_ulong, POINTER(XImage), c_int, c_int, c_ulong]
        libc.shmget.restype, libc.shmget.argtypes = c_int, [c_int, ctypes.c_size_t, c_int]
        libc.shmat.restype, libc.shmat.argtypes = c_void_p, [c_int, c_void_p, c_int]
        libc.shmctl.argtypes = [c_int, c_int, c_void_p]
        if not xext.XShmQueryExtension(self.d):
            return None
        self.shm = XShmSegmentInfo()
        image = xext.XShmCreateImage(self.d, self.x.XDefaultVisual(self.d, 0), self.x.XDefaultDepth(self.d, 0), 2,
                                     None, byref(self.shm), *self.size)
        if not image:
            return None
        i = image.contents
        self.shm.shmid = libc.shmget(0, i.bytes_per_line * i.height, 0o600 | 0o1000)  # IPC_PRIVATE, IPC_CREAT
        if self.shm.shmid < 0:
            return None
        self.shm.shmaddr = libc.shmat(self.shm.shmid, None, 0)
        before = Display.errors
        ok = self.shm.shmaddr not in (None, c_void_p(-1).value) and xext.XShmAttach(self.d, byref(self.shm))
        self.x.XSync(self.d, False)
        libc.shmctl(self.shm.shmid, 0, None)  # IPC_RMID: gone once both sides detach
        if not ok or Display.errors != before:
            return None
        i.data = self.shm.shmaddr
        return image

    def _pid_of(self, window):
        kind, fmt, count, after, prop = c_ulong(), c_int(), c_ulong(), c_ulong(), c_void_p()
        if self.x.XGetWindowProperty(self.d, window, self.pid_atom, 0, 1, False, 6,  # XA_CARDINAL
                                     byref(kind), byref(fmt), byref(count), byref(after), byref(prop)) != 0:
            return None
        if not prop.value:
            return None
        pid = ctypes.cast(prop, POINTER(c_ulong))[0] if count.value == 1 and fmt.value == 32 else None
        self.x.XFree(prop)
        return pid

    def window_of(self, pid):
        """The largest viewable top-level window of the process as (x, y, width, height), clipped to
        the screen, or None."""
        parent, ret_root, kids, n = c_ulong(), c_ulong(), POINTER(c_ulong)(), c_uint()
        if not self.x.XQueryTree(self.d, self.root, byref(ret_root), byref(parent), byref(kids), byref(n)):
            return None
        windows = [kids[i] for i in range(n.value)]
        if kids:
            self.x.XFree(kids)
        best = None
        for w in windows:
            a = XWindowAttributes()
            if self._pid_of(w) != pid or not self.x.XGetWindowAttributes(self.d, w, byref(a)) or a.map_state != 2:
                continue
            x, y, child = c_int(), c_int(), c_ulong()
            if not self.x.XTranslateCoordinates(self.d, w, self.root, 0, 0, byref(x), byref(y), byref(child)):
                continue
            left, top = max(x.value, 0), max(y.value, 0)
            right, bottom = min(x.value + a.width, self.size[0]), min(y.value + a.height, self.size[1])
            if right > left and bottom > top and (best is None or (right - left) * (bottom - top) > best[2] * best[3]):
                best = (left, top, right - left, bottom - top)
        return best

    def _pixels(self, rect):
        """(bytes, row stride, x and y of the rectangle in them), or None when unreadable."""
        if self.shm_image:
            if not self.xext.XShmGetImage(self.d, self.root, self.shm_image, 0, 0, c_ulong(0xFFFFFFFF)):
                return None
            i = self.shm_image.contents
            return ctypes.string_at(i.data, i.bytes_per_line * i.height), i.bytes_per_line, i.bits_per_pixel, rect[:2]
        image = self.x.XGetImage(self.d, self.root, *rect, c_ulong(0xFFFFFFFF), 2)  # ZPixmap
        if not image:
            return None
        i = image.contents
        try:
            return ctypes.string_at(i.data, i.bytes_per_line * i.height), i.bytes_per_line, i.bits_per_pixel, (0, 0)
        finally:
            i.destroy_image(ctypes.cast(image, c_void_p))

    def painted(self, rect):
        """True when the screen area shows more than one colour; None when it cannot be read."""
        got = self._pixels(rect)
        if got is None:
            return None
        data, stride, bits, (x, y) = got
        if bits != 32:
            sys.exit(f"startup_bench: the display has {bits} bits per pixel, 32 needed")
        start = y * stride + x * 4
        line = data[start:start + 4] * rect[2]
        return any(data[r:r + len(line)] != line for r in range(start, start + rect[3] * stride, stride))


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


def alive(pid):
    try:
        stat = open(f"/proc/{pid}/stat").read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] not in "ZX"


def wait_until(condition, limit):
    end = time.monotonic() + limit
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def reap_orphans():
    """Collects descendants re-parented to this process (see become_subreaper)."""
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


def become_subreaper():
    # The web engine's processes outlive a killed parent for a moment; as their reaper this
    # process can see them end instead of leaving zombies behind.
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER


def end_tree(proc, known):
    """Ends the program and every process it started, even those already re-parented."""
    pids = set(known) | set(tree(proc.pid))
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 10)):
        for p in pids:
            try:
                os.kill(p, sig)
            except OSError:
                pass
        try:
            os.killpg(proc.pid, sig)
        except OSError:
            pass
        if wait_until(lambda: proc.poll() is not None and not reap_orphans() and not any(alive(p) for p in pids),
                      grace):
            return
    raise RuntimeError(f"processes {sorted(p for p in pids if alive(p))} outlived SIGKILL")


def bus_name_owned(name):
    reply = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                            "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", f"string:{name}"],
                           capture_output=True, text=True, timeout=10)
    if reply.returncode != 0:
        sys.exit(f"startup_bench: no session bus (run it under dbus-run-session): {reply.stderr.strip()}")
    return "boolean true" in reply.stdout


def measure(display, command, env, settle, limit):
    if not wait_until(lambda: not bus_name_owned(APP_ID), limit):
        raise RuntimeError(f"{APP_ID} is still owned on the session bus")
    log = tempfile.TemporaryFile()
    launched = time.monotonic()
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env,
                            start_new_session=True)
    known = []
    try:
        while True:
            if proc.poll() is not None:
                log.seek(0)
                tail = log.read().decode(errors="replace")[-2000:]
                raise RuntimeError(f"{command[0]} ended ({proc.returncode}) before its first paint:\n{tail}")
            if time.monotonic() - launched > limit:
                raise RuntimeError(f"{command[0]} showed no page within {limit} s")
            rect = display.window_of(proc.pid)
            if rect and display.painted(rect):
                painted = time.monotonic()
                break
            time.sleep(POLL)
        time.sleep(settle)  # let the page finish loading before reading memory
        known = tree(proc.pid)
        return (painted - launched) * 1000.0, pss_kib(known)
    finally:
        end_tree(proc, known)


def main():
    ap = argparse.ArgumentParser(description="Start-up time and memory of the application against a bare window.")
    ap.add_argument("--app", required=True, action="append",
                    help="the application's executable, or NAME=PATH (repeatable)")
    ap.add_argument("--bare", required=True, help="tovra_bare_window")
    ap.add_argument("--page", required=True, help="the page's build output, served by the bare window")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--settle", type=float, default=2.0, help="seconds from first paint to the memory reading")
    ap.add_argument("--timeout", type=float, default=60.0, help="seconds a launch may take to paint")
    a = ap.parse_args()
    display = Display()
    become_subreaper()
    home = tempfile.mkdtemp(prefix="tovra_bench_")
    env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
               XDG_CONFIG_HOME=f"{home}/config", NO_AT_BRIDGE="1")
    commands = {}
    for given in a.app:
        name, _, path = given.rpartition("=")
        name = name or "app"
        if name == "bare" or name in commands:
            sys.exit(f"startup_bench: the name {name!r} is taken; give each --app its own NAME=")
        commands[name] = [os.path.abspath(path)]
    apps = list(commands)
    commands["bare"] = [os.path.abspath(a.bare), os.path.abspath(a.page)]
    results = {k: [] for k in commands}
    width = max(len(k) for k in commands)
    load_before = os.getloadavg()
    try:
        for run in range(a.runs):
            # Each round starts with another program, so none always comes first after a pause.
            order = list(commands)
            order = order[run % len(order):] + order[:run % len(order)]
            for k in order:
                try:
                    results[k].append(measure(display, commands[k], env, a.settle, a.timeout))
                except RuntimeError as e:
                    sys.exit(f"startup_bench: {e}")
                t, m = results[k][-1]
                print(f"run {run + 1}/{a.runs} {k:{width}s} first paint {t:7.0f} ms   PSS {m / 1024:6.1f} MiB",
                      file=sys.stderr, flush=True)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    load_after = os.getloadavg()
    med = {k: (statistics.median(x[0] for x in v), statistics.median(x[1] for x in v)) for k, v in results.items()}
    print(f"load average (1, 5, 15 min) on {os.cpu_count()} processors: before "
          f"{', '.join(f'{x:.1f}' for x in load_before)}; after {', '.join(f'{x:.1f}' for x in load_after)}")
    for k in apps + ["bare"]:
        print(f"{k:{width}s} launch->first paint {med[k][0]:8.1f} ms   process tree PSS {med[k][1] / 1024:8.1f} MiB"
              f"   (runs: {', '.join(f'{t:.0f}' for t, _ in results[k])} ms)")
    for k in apps:
        print(f"ratio {k}/bare: first paint {med[k][0] / med['bare'][0]:.2f}, memory {med[k][1] / med['bare'][1]:.2f}")


if __name__ == "__main__":
    main()
