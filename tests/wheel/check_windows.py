"""Run inside a root that has Qt 5's run-time libraries (scripts/clean-root.sh
--qt): the installed wheel's windows load Qt from the system, and imshow and
the tuner's module work there. Qt's offscreen platform needs no display.
Prints one line per check; exits 1 when one fails."""

import os
import sys

os.environ["QT_QPA_PLATFORM"] = "offscreen"

failed = 0


def check(what: str, ok: bool, detail: str = "") -> None:
    global failed
    print(f"{'ok   ' if ok else 'FAIL '} {what}{': ' + detail if detail and not ok else ''}", flush=True)
    failed += not ok


def mapped(name: str) -> list[str]:
    with open("/proc/self/maps") as maps:
        return sorted({line.split()[-1] for line in maps if name in line})


import _kalvexon  # noqa: E402

import kalvexon  # noqa: E402

check("no window library mapped by the import", mapped("libkalvexon_windows") == [] and mapped("libQt5") == [])
check("display_available on Qt's offscreen platform", kalvexon.display_available())
try:
    _kalvexon.imshow(_kalvexon.from_list([[0.0, 255.0], [255.0, 0.0]]), "wheel", 1)
    check("imshow shows a tensor", True)
except Exception as err:  # noqa: BLE001 - the line says what went wrong
    check("imshow shows a tensor", False, f"{type(err).__name__}: {err}")
package = os.path.dirname(kalvexon.__file__)
windows = mapped("libkalvexon_windows.so")
check("the windows library is the wheel's", windows == [os.path.join(package, "libkalvexon_windows.so")], str(windows))
qt = mapped("libQt5Widgets.so.5")
check("Qt comes from the system", len(qt) == 1 and qt[0].startswith("/usr/lib/"), str(qt))
try:
    import kalvexon._windows  # noqa: F401

    check("the tuner's module imports", True)
except ImportError as err:
    check("the tuner's module imports", False, str(err))
print(f"check_windows: {'all passed' if not failed else f'{failed} failed'}")
sys.exit(1 if failed else 0)
