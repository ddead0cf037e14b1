// Helpers shared by the tests.
#pragma once

#include <QApplication>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

// Runs the GUI event loop until `done` holds or `timeout` passes; returns done().
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Path of a file in tests/fixtures.
std::string FixturePath(const std::string& name);

// The first visible top-level window of type T (with that object name, when one is given).
template <class T>
T* VisibleTopLevel(const QString& objectName = QString()) {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* t = qobject_cast<T*>(w);
        if (t && t->isVisible() && (objectName.isEmpty() || t->objectName() == objectName)) return t;
    }
    return nullptr;
}

// Calls `act` once `find` yields a window; polled from the event loop, so it also fires
// inside a modal box's own loop.
void WhenShown(std::function<QWidget*()> find, std::function<void(QWidget*)> act);

// Sets an environment variable for its lifetime, then puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// PATH without the directories that hold an executable `program`, and with `first`
// in front when given: a test decides which desktop tools the program finds.
std::string PathWithout(const std::string& program, const std::string& first = std::string());
