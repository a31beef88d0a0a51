// A window titled and labelled as the Zoom client's meeting window, for the desktop
// tests. Its buttons rename themselves as the client's do. It prints every key press
// ("key Alt+A") and button click ("click Reactions") on standard output, and reads
// commands from standard input, one a line, answering each with "ok":
//   press NAME   clicks the first button whose name begins with NAME
//   quit
// "ready" once the window is shown.
#include <QApplication>
#include <QKeyEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <iostream>
#include <string>

namespace {

void Say(const std::string& line) {
    std::cout << line << std::endl;
}

QPushButton* Button(QWidget* parent, QLayout* layout, const QString& name) {
    auto* button = new QPushButton(name, parent);
    layout->addWidget(button);
    QObject::connect(button, &QPushButton::clicked,
                     [button] { Say("click " + button->text().toStdString()); });
    return button;
}

// Flips the button's name between two texts on each click.
void Flip(QPushButton* button, const QString& first, const QString& second) {
    QObject::connect(button, &QPushButton::clicked,
                     [=] { button->setText(button->text() == first ? second : first); });
}

std::string Shortcut(const QKeyEvent& event) {
    std::string text;
    if (event.modifiers() & Qt::ControlModifier) {
        text += "Ctrl+";
    }
    if (event.modifiers() & Qt::AltModifier) {
        text += "Alt+";
    }
    if (event.modifiers() & Qt::ShiftModifier) {
        text += "Shift+";
    }
    return text + QKeySequence(event.key()).toString().toStdString();
}

class KeyRecorder final : public QObject {
public:
    KeyRecorder(QPushButton* audio, QPushButton* video, QWidget* reactions)
        : audio_(audio), video_(video), reactions_(reactions) {}

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        // Seen at the focused widget first; handled there, so it travels no further.
        if (event->type() != QEvent::KeyPress || !target->isWidgetType()) {
            return false;
        }
        const auto& key = static_cast<const QKeyEvent&>(*event);
        if (key.key() == Qt::Key_Alt || key.key() == Qt::Key_Control ||
            key.key() == Qt::Key_Shift || key.isAutoRepeat()) {
            return false;
        }
        const std::string keys = Shortcut(key);
        Say("key " + keys);
        if (keys == "Alt+A") {
            audio_->click();
        } else if (keys == "Alt+V") {
            video_->click();
        } else if (keys == "Alt+Y") {
            reactions_->setVisible(!reactions_->isVisible());  // the raised hand's window
        }
        return true;
    }

private:
    QPushButton* audio_;
    QPushButton* video_;
    QWidget* reactions_;
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);

    QWidget window;
    window.setWindowTitle("Zoom Meeting");
    auto* layout = new QVBoxLayout(&window);
    auto* panel = new QWidget(&window);
    panel->setAccessibleName("ContentLeftPanel");
    layout->addWidget(panel);
    auto* controls = new QVBoxLayout(panel);
    auto* audio = Button(panel, controls, "mute my audio (Alt+A)");
    Flip(audio, "mute my audio (Alt+A)", "unmute my audio (Alt+A), currently muted");
    auto* video = Button(panel, controls, "start my video (Alt+V)");
    Flip(video, "start my video (Alt+V)", "stop my video (Alt+V)");
    Button(panel, controls, "Reactions");
    Button(panel, controls, "Participants");
    window.resize(400, 300);

    QWidget reactions;
    reactions.setWindowTitle("Reactions");
    auto* reactionsLayout = new QVBoxLayout(&reactions);
    Button(&reactions, reactionsLayout, "Lower Hand");

    KeyRecorder recorder(audio, video, &reactions);
    app.installEventFilter(&recorder);

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line) || line == "quit") {
            app.quit();
            return;
        }
        if (line.rfind("press ", 0) == 0) {
            const QString name = QString::fromStdString(line.substr(6));
            for (auto* button : window.findChildren<QPushButton*>()) {
                if (button->text().startsWith(name)) {
                    button->click();
                    break;
                }
            }
        }
        Say("ok");
    });

    window.show();
    Say("ready");
    return app.exec();
}
