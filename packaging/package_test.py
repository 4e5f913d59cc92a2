#!/usr/bin/python3
"""The .deb as a user gets it: made by cpack in the build tree, its contents, lintian, and the
installed program run by a user without rights on the installed layout.

    package_test.py build|contents|lintian|run --build-dir B --work W --cpack CPACK
                    --version V --devsim DEVSIM [--with-svcctl]

`build` makes the package in W/cpack (the other steps use it); `run` needs root to become
`nobody` (as another user it runs as that user)."""

import argparse
import glob
import gzip
import os
import pwd
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TIME_SCALE = float(os.environ.get("ZELK_TEST_TIME_SCALE", "1") or 1)


class Failed(Exception):
    pass


def check(ok, message):
    if not ok:
        raise Failed(message)


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def the_deb(args):
    debs = glob.glob(os.path.join(args.work, "cpack", f"dorvek_{args.version}_*.deb"))
    check(len(debs) == 1, f"expected one dorvek_{args.version}_*.deb in {args.work}/cpack, found {debs}")
    return debs[0]


def extract(deb, into):
    out = run(["dpkg-deb", "-x", deb, into])
    check(out.returncode == 0, f"dpkg-deb -x failed:\n{out.stdout}")
    os.chmod(into, 0o755)


class UserScratch:
    """A home, config and runtime folder owned by the user the installed program runs as:
    `nobody` when the test runs as root, otherwise the test's own user."""

    def __init__(self):
        self.base = tempfile.mkdtemp(prefix="dorvek-user-")
        os.chmod(self.base, 0o755)
        self.home = os.path.join(self.base, "home")
        self.config = os.path.join(self.home, ".config")
        self.runtime = os.path.join(self.base, "runtime")
        for d in (self.home, self.config, self.runtime):
            os.makedirs(d)
        os.chmod(self.runtime, 0o700)
        if os.geteuid() == 0:
            nobody = pwd.getpwnam("nobody")
            for d in (self.home, self.config, self.runtime):
                os.chown(d, nobody.pw_uid, nobody.pw_gid)
        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_CONFIG_HOME": self.config,
            "XDG_RUNTIME_DIR": self.runtime,
            "LANG": "C.UTF-8",
        }

    def remove(self):
        shutil.rmtree(self.base, ignore_errors=True)


def user_prefix():
    if os.geteuid() != 0:
        return []
    nobody = pwd.getpwnam("nobody")
    return ["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups", "--"]


def as_user(cmd, env, timeout=30):
    try:
        return subprocess.run(user_prefix() + cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              text=True, timeout=timeout * TIME_SCALE)
    except subprocess.TimeoutExpired as e:
        out = e.output.decode(errors="replace") if isinstance(e.output, bytes) else e.output or ""
        raise Failed(f"{cmd[0]} still ran after {timeout * TIME_SCALE:.0f} s:\n{out}")


# --- build ------------------------------------------------------------------------------

def step_build(args):
    out_dir = os.path.join(args.work, "cpack")
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    out = run([args.cpack, "-G", "DEB", "--config", os.path.join(args.build_dir, "CPackConfig.cmake"),
               "-B", out_dir])
    check(out.returncode == 0, f"cpack failed:\n{out.stdout}")
    print(the_deb(args))


# --- contents -----------------------------------------------------------------------------

def expected_files(args):
    files = {
        "usr/bin/dorvek",
        "usr/share/dorvek/ZELK.INI",
        "usr/include/dorvek/extlib.h",
        "usr/share/doc/dorvek/examples/extlib/lineends.c",
        "usr/share/doc/dorvek/copyright",
        "usr/share/doc/dorvek/changelog.Debian.gz",
        "usr/share/man/man1/dorvek.1.gz",
        "usr/share/man/man5/ZELK.INI.5.gz",
        "usr/share/applications/dorvek.desktop",
        "usr/share/icons/hicolor/scalable/apps/dorvek.svg",
    }
    for lang in os.listdir(os.path.join(SOURCE_DIR, "data", "Language")):
        if lang.endswith(".ini"):
            files.add(f"usr/share/dorvek/Language/{lang}")
    if args.with_svcctl:
        files |= {"usr/bin/zelksvcctl", "usr/share/man/man1/zelksvcctl.1.gz",
                  "usr/share/applications/zelksvcctl.desktop"}
    return files


def package_listing(deb):
    out = run(["dpkg-deb", "-c", deb])
    check(out.returncode == 0, f"dpkg-deb -c failed:\n{out.stdout}")
    entries = {}
    for line in out.stdout.splitlines():
        fields = line.split(None, 5)
        name = os.path.normpath(fields[5].split(" -> ")[0])
        entries["" if name == "." else name] = fields[0]
    return entries


def man_text(path):
    with gzip.open(path, "rt", encoding="utf-8") as f:
        text = f.read()
    # Font changes and escaped hyphens aside, the words as a reader sees them.
    return re.sub(r"\\f[BIRP]", "", text).replace("\\-", "-")


def help_words(program, user_env):
    """--options and the words of [a|b] choices that `program --help` names."""
    out = as_user([program, "--help"], user_env)
    check(out.returncode == 0, f"{program} --help failed ({out.returncode}):\n{out.stdout}")
    words = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", out.stdout))
    for group in re.findall(r"\[([^\]]*\|[^\]]*)\]", out.stdout):
        words |= {w.strip() for w in group.split("|") if w.strip()}
    check(words, f"{program} --help names no option:\n{out.stdout}")
    return words


def check_desktop_entry(root, name):
    path = os.path.join(root, "usr/share/applications", name)
    out = run(["desktop-file-validate", path])
    check(out.returncode == 0 and "error" not in out.stdout, f"{name} is not a valid desktop entry:\n{out.stdout}")
    entry = dict(l.split("=", 1) for l in open(path, encoding="utf-8").read().splitlines() if "=" in l)
    program = entry.get("Exec", "").split()[0] if entry.get("Exec") else ""
    check(os.path.isfile(os.path.join(root, "usr/bin", program)), f"{name}: Exec={program} is not in usr/bin")
    icons = glob.glob(os.path.join(root, "usr/share/icons/hicolor/*/apps", entry.get("Icon", "-") + ".*"))
    check(icons, f"{name}: no icon named {entry.get('Icon')} in the hicolor theme")


def step_contents(args):
    deb = the_deb(args)
    fields = run(["dpkg-deb", "-f", deb, "Package", "Version", "Section", "Depends", "Maintainer"]).stdout
    control = dict(l.split(": ", 1) for l in fields.splitlines() if ": " in l)
    check(control.get("Package") == "dorvek", f"package name: {control}")
    check(control.get("Version") == args.version, f"version {control.get('Version')}, expected {args.version}")
    check(control.get("Section") == "comm", f"section: {control.get('Section')}")
    # From dpkg-shlibdeps: the libraries the programs link against, with versions.
    depends = control.get("Depends", "")
    for lib in ("libc6 (>=", "libqt6core6 (>="):
        check(lib in depends, f"Depends lacks {lib}: {depends!r}")

    listing = package_listing(deb)
    missing = sorted(expected_files(args) - set(listing))
    check(not missing, f"not in the package: {missing}")
    for program in ["dorvek"] + (["zelksvcctl"] if args.with_svcctl else []):
        check(listing[f"usr/bin/{program}"].startswith("-rwxr-xr-x"), f"usr/bin/{program}: {listing[f'usr/bin/{program}']}")
    # Nothing the user did not ask for: no settings under /etc, no service unit, no scripts
    # that run at installation.
    unwanted = sorted(n for n in listing if n.startswith(("etc", "lib/systemd", "usr/lib/systemd")))
    check(not unwanted, f"the package ships {unwanted}")
    control_dir = tempfile.mkdtemp(prefix="dorvek-control-")
    try:
        out = run(["dpkg-deb", "-e", deb, control_dir])
        check(out.returncode == 0, f"dpkg-deb -e failed:\n{out.stdout}")
        scripts = sorted(set(os.listdir(control_dir)) & {"preinst", "postinst", "prerm", "postrm", "config"})
        check(not scripts, f"maintainer scripts in the package: {scripts}")
    finally:
        shutil.rmtree(control_dir)

    root = tempfile.mkdtemp(prefix="dorvek-contents-")
    scratch = UserScratch()
    try:
        extract(deb, root)
        with open(os.path.join(root, "usr/share/dorvek/ZELK.INI"), "rb") as a, \
                open(os.path.join(SOURCE_DIR, "data/ZELK.INI"), "rb") as b:
            check(a.read() == b.read(), "the shipped ZELK.INI differs from data/ZELK.INI")
        for name in [n for n in expected_files(args) if n.endswith(".desktop")]:
            check_desktop_entry(root, os.path.basename(name))
        # Every option and command the programs know is in their man page.
        pages = {"dorvek": "usr/share/man/man1/dorvek.1.gz"}
        if args.with_svcctl:
            pages["zelksvcctl"] = "usr/share/man/man1/zelksvcctl.1.gz"
        for program, page in pages.items():
            text = man_text(os.path.join(root, page))
            check(re.search(r'^\.TH "?%s"? "?1"?' % program, text, re.M | re.I), f"{page}: no .TH header")
            words = help_words(os.path.join(root, "usr/bin", program), scratch.env)
            # "INSTALL" may be written "-INSTALL", but "UNINSTALL" does not name it.
            undocumented = sorted(w for w in words if not re.search(r"(?<!\w)%s(?![\w-])" % re.escape(w), text))
            check(not undocumented, f"{page} does not mention {undocumented}")
        ini_page = man_text(os.path.join(root, "usr/share/man/man5/ZELK.INI.5.gz"))
        for key in ("[VSP]", "[GlobalSet]", "RunMode", "VSPDir", "Active;Client"):
            check(key in ini_page, f"ZELK.INI(5) does not describe {key}")
    finally:
        scratch.remove()
        shutil.rmtree(root)
    print(f"{deb}: {len(listing)} entries, Depends: {depends}")


# --- lintian ------------------------------------------------------------------------------

def step_lintian(args):
    deb = the_deb(args)
    out = run(["lintian", "--tag-display-limit", "0", deb])
    print(out.stdout, end="")
    errors = [l for l in out.stdout.splitlines() if l.startswith("E: ")]
    check(not errors, f"lintian reports {len(errors)} error(s):\n" + "\n".join(errors))
    check(out.returncode == 0, f"lintian ended with {out.returncode}")


# --- run ----------------------------------------------------------------------------------

def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds * TIME_SCALE
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def start_devsim(devsim, folder):
    ready = os.path.join(folder, "devsim.ready")
    log = open(os.path.join(folder, "devsim.log"), "w")
    proc = subprocess.Popen([devsim, "--ready-file", ready, "--echo", "127.0.0.1:0"],
                            stdout=subprocess.DEVNULL, stderr=log)
    wait_for(lambda: os.path.exists(ready) or proc.poll() is not None, 10)
    check(os.path.exists(ready), f"devsim did not get ready: {open(log.name).read()}")
    line = open(ready).read().split()
    check(line[:1] == ["echo"], f"devsim ready file: {line}")
    return proc, int(line[1])


def stop(proc, seconds=10):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(seconds * TIME_SCALE)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


SERIAL_ROUND_TRIP = r"""
import serial, sys, time
payload = b"round trip through the installed dorvek\n" + bytes(range(256))
with serial.Serial(sys.argv[1], 115200, timeout=0.2) as port:
    port.write(payload)
    got = b""
    deadline = time.monotonic() + float(sys.argv[2])
    while len(got) < len(payload) and time.monotonic() < deadline:
        got += port.read(len(payload) - len(got))
if got != payload:
    sys.exit(f"sent {len(payload)} bytes, got back {len(got)}: {got[:60]!r}")
"""


def set_up_settings(path, echo_port):
    """What a user does after the first start: a run mode and one mapping, in place."""
    text = open(path, encoding="utf-8").read()
    text, n1 = re.subn(r"^\[GlobalSet\]\s*$", "[GlobalSet]\nRunMode=Client\nGlobal_Language=English.ini",
                       text, count=1, flags=re.M | re.I)
    text, n2 = re.subn(r"^\[VSP\]\s*$", f"[VSP]\nttyPKG0=127.0.0.1:{echo_port};Active;Client",
                       text, count=1, flags=re.M | re.I)
    check(n1 == 1 and n2 == 1, f"{path} has no [GlobalSet] or [VSP] section:\n{text[:400]}")
    with open(path, "w", encoding="utf-8") as f:  # same file, same owner
        f.write(text)


def step_run(args):
    deb = the_deb(args)
    work = tempfile.mkdtemp(prefix="dorvek-run-")
    os.chmod(work, 0o755)
    root = os.path.join(work, "root")
    os.makedirs(root)
    scratch = UserScratch()
    devsim = dorvek = None
    try:
        extract(deb, root)
        program = os.path.join(root, "usr/bin/dorvek")
        shipped = open(os.path.join(root, "usr/share/dorvek/ZELK.INI"), "rb").read()
        settings = os.path.join(scratch.config, "dorvek", "ZELK.INI")
        devsim, echo_port = start_devsim(args.devsim, work)

        # First start: the user's settings file is made from the shipped one; without a run
        # mode a start without windows cannot go on, and says which file to edit.
        first = as_user([program, "--headless"], scratch.env)
        check(os.path.isfile(settings),
              f"the first start did not make {settings} (exit {first.returncode}):\n{first.stdout}")
        check(first.returncode != 0 and "RunMode" in first.stdout,
              f"a start without a run mode went on (exit {first.returncode}):\n{first.stdout}")
        check(b"[bpsindex]" in open(settings, "rb").read(), f"{settings} was not made from the shipped file")
        if os.geteuid() == 0:
            check(os.stat(settings).st_uid == pwd.getpwnam("nobody").pw_uid, f"{settings} is not the user's")

        set_up_settings(settings, echo_port)
        log_path = os.path.join(work, "dorvek.log")
        with open(log_path, "w") as log:
            dorvek = subprocess.Popen(user_prefix() + [program, "--headless"], env=scratch.env,
                                      stdout=log, stderr=subprocess.STDOUT)
        link = os.path.join(scratch.runtime, "dorvek", "ttyPKG0")
        wait_for(lambda: os.path.exists(link) or dorvek.poll() is not None, 20)
        log_text = lambda: open(log_path).read()
        check(dorvek.poll() is None, f"dorvek ended at start (exit {dorvek.returncode}):\n{log_text()}")
        check(os.path.exists(link), f"no port {link} after 20 s; settings VSPDir: "
              f"{re.findall(r'(?im)^VSPDir=.*$', open(settings).read())}\n{log_text()}")
        check("No language file" not in log_text(), f"the shipped language files were not found:\n{log_text()}")

        trip = as_user(["/usr/bin/python3", "-c", SERIAL_ROUND_TRIP, link, str(10 * TIME_SCALE)], scratch.env)
        check(trip.returncode == 0, f"round trip through {link} failed:\n{trip.stdout}\n{log_text()}")

        rc = stop(dorvek)
        check(rc == 0, f"dorvek ended with {rc} on SIGTERM:\n{log_text()}")
        check(not os.path.lexists(link), f"{link} is left after the stop")
        # The installed tree is the package's: the program wrote nothing there.
        check(open(os.path.join(root, "usr/share/dorvek/ZELK.INI"), "rb").read() == shipped,
              "the shipped ZELK.INI was changed")
        check(not os.path.exists(os.path.join(root, "usr/bin/ZELK.INI")), "a ZELK.INI appeared beside the program")
        print(f"round trip through {link} to devsim on 127.0.0.1:{echo_port}: ok")
    finally:
        if dorvek:
            stop(dorvek)
        if devsim:
            stop(devsim)
        scratch.remove()
        shutil.rmtree(work, ignore_errors=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("step", choices=["build", "contents", "lintian", "run"])
    p.add_argument("--build-dir", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--cpack", required=True)
    p.add_argument("--version", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--with-svcctl", action="store_true")
    args = p.parse_args()
    os.makedirs(args.work, exist_ok=True)
    try:
        {"build": step_build, "contents": step_contents, "lintian": step_lintian, "run": step_run}[args.step](args)
    except Failed as e:
        print(f"FAILED: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
