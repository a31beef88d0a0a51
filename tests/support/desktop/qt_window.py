"""A small Qt window for the desktop tests.

Usage: qt_window.py TITLE. Shows a window titled TITLE with buttons, prints "ready", then
reads commands from standard input, one a line, answering each with "ok":
  open TITLE      shows another window of the same kind
  close TITLE     closes that window
  rename OLD NEW  renames the first button named OLD
  retitle OLD NEW retitles the window titled OLD (one word each)
  announce NAME   raises name changes of the first button named NAME, its name unchanged
It quits at the end of its input.
"""
import sys

from PyQt5.QtCore import QSocketNotifier
from PyQt5.QtWidgets import QApplication, QHBoxLayout, QPushButton, QVBoxLayout, QWidget

app = QApplication(sys.argv[:1])
windows = {}


def toggler(button, first, second):
    def flip():
        button.setText(second if button.text() == first else first)
    return flip


def make_window(title):
    window = QWidget()
    window.setWindowTitle(title)
    layout = QVBoxLayout(window)
    mute = QPushButton("Mute")
    mute.clicked.connect(toggler(mute, "Mute", "Unmute"))
    camera = QPushButton("Camera off")
    camera.setCheckable(True)
    camera.toggled.connect(lambda on: camera.setText("Camera on" if on else "Camera off"))
    # Mute and Camera sit in a layout widget of their own (unnamed, no actions).
    row = QWidget()
    row_layout = QHBoxLayout(row)
    row_layout.addWidget(mute)
    row_layout.addWidget(camera)
    layout.addWidget(row)
    for n in (1, 2):
        layout.addWidget(QPushButton("Item %d" % n))
    window.resize(300, 200)
    window.show()
    windows[title] = window


def answer(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def command():
    line = sys.stdin.readline()
    if not line:
        app.quit()
        return
    words = line.split()
    if len(words) >= 2 and words[0] == "open":
        make_window(" ".join(words[1:]))
    elif len(words) >= 2 and words[0] == "close":
        window = windows.pop(" ".join(words[1:]), None)
        if window:
            window.close()
            window.deleteLater()
    elif len(words) == 3 and words[0] == "rename":
        for window in windows.values():
            for button in window.findChildren(QPushButton):
                if button.text() == words[1]:
                    button.setText(words[2])
                    break
            else:
                continue
            break
    elif len(words) == 2 and words[0] == "announce":
        for window in windows.values():
            for button in window.findChildren(QPushButton):
                if button.text() == words[1]:
                    # Each call raises a name change; the name stays the button's text.
                    button.setAccessibleName(words[1])
                    button.setAccessibleName("")
                    break
            else:
                continue
            break
    elif len(words) == 3 and words[0] == "retitle":
        window = windows.pop(words[1], None)
        if window:
            window.setWindowTitle(words[2])
            windows[words[2]] = window
    elif words == ["quit"]:
        app.quit()
        return
    answer("ok")


make_window(sys.argv[1] if len(sys.argv) > 1 else "Qt window")
notifier = QSocketNotifier(sys.stdin.fileno(), QSocketNotifier.Read)
notifier.activated.connect(command)
answer("ready")
sys.exit(app.exec_())
