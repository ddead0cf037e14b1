// Message boxes: French buttons whatever the system language, callable from any thread.
#include <platform/WinUser.h>

#include "AskWhile.h"

#include <forms/Hooks.h>
#include <platform/Forms.h>

#include <runtime/DrivePaths.h>
#include <runtime/GuiThread.h>
#include <runtime/HookSlot.h>
#include "OwnerWidget.h"
#include <runtime/QtText.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <map>
#include <mutex>
#include <vector>

using platform_detail::Q;

namespace {

struct BoxButton {
    const char* text;
    int id;
};

std::vector<BoxButton> ButtonsOf(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{"OK", IDOK}, {"Annuler", IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{"&Abandonner", IDABORT}, {"&Réessayer", IDRETRY}, {"&Ignorer", IDIGNORE}};
    case MB_YESNOCANCEL: return {{"&Oui", IDYES}, {"&Non", IDNO}, {"Annuler", IDCANCEL}};
    case MB_YESNO: return {{"&Oui", IDYES}, {"&Non", IDNO}};
    case MB_RETRYCANCEL: return {{"&Réessayer", IDRETRY}, {"Annuler", IDCANCEL}};
    default: return {{"OK", IDOK}};
    }
}

QMessageBox::Icon IconOf(UINT type) {
    switch (type & MB_ICONMASK) {
    case MB_ICONHAND: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONEXCLAMATION: return QMessageBox::Warning;
    case MB_ICONASTERISK: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
    }
}

// The answer of Escape: Cancel where there is one, OK on a box with OK alone; other
// boxes need a real choice.
int EscapeAnswer(UINT type) {
    switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_OK: return IDOK;
    // Windows gives a yes/no question no Escape; here Escape answers No, so that the
    // keyboard can always decline (« Voulez-vous vraiment tout arreter ? »), never confirm.
    case MB_YESNO: return IDNO;
    default: return 0;
    }
}

// Closing the window answers as Escape does; a box that asks to abort, retry or ignore
// stays open.
int CloseAnswer(UINT type) { return EscapeAnswer(type); }

class Box : public QMessageBox {
public:
    Box(const MessageBoxRequest& r, QWidget* parent) : QMessageBox(parent) {
        setWindowTitle(Q(r.caption));
        setTextFormat(Qt::PlainText);
        setText(Q(r.text).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        setIcon(IconOf(r.type));
        const int escapeId = EscapeAnswer(r.type);
        const int closeId = CloseAnswer(r.type);
        std::vector<QPushButton*> buttons;
        for (const auto& kind : ButtonsOf(r.type)) {
            auto* b = new QPushButton(QString::fromUtf8(kind.text));
            // One role for all keeps the order above (Oui, Non, Annuler) whatever the desktop's layout.
            addButton(b, QMessageBox::ActionRole);
            answers_[b] = kind.id;
            if (kind.id == escapeId) escape_ = b;
            if (kind.id == closeId) close_ = b;
            buttons.push_back(b);
        }
        const std::size_t def = (r.type & MB_DEFMASK) >> 8;
        QPushButton* defaultButton = buttons.at(def < buttons.size() ? def : 0);
        setDefaultButton(defaultButton);
        defaultButton->setFocus();
    }

    // The button pressed; IDCANCEL when the box went away unanswered.
    int Answer() const {
        const auto it = answers_.find(clickedButton());
        return it != answers_.end() ? it->second : IDCANCEL;
    }

protected:
    void keyPressEvent(QKeyEvent* e) override {
        if (e->matches(QKeySequence::Cancel)) {
            if (escape_) escape_->click();
            e->accept();
            return;
        }
        QMessageBox::keyPressEvent(e);
    }

    // Centred on its owner, frames included, once the window manager has framed both.
    void showEvent(QShowEvent* e) override {
        QMessageBox::showEvent(e);
        QTimer::singleShot(0, this, [this] {
            QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
            if (!owner || !owner->isVisible() || owner->isMinimized()) return;
            const QRect frame = frameGeometry();
            const QPoint inset = pos() - frame.topLeft();
            move(owner->frameGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2) + inset);
        });
    }

    void closeEvent(QCloseEvent* e) override {
        if (!close_) {
            e->ignore();
            return;
        }
        if (!clickedButton()) close_->click();
        e->accept();
    }

private:
    std::map<const QAbstractButton*, int> answers_;
    QAbstractButton* escape_ = nullptr;
    QAbstractButton* close_ = nullptr;
};

// The window a box stands over: its owner's, else the main window's. Without one the
// toolkit makes the box transient for its hidden leader window, and the window manager
// lets the main window cover it.
QWidget* BoxParent(HWND owner) {
    if (QWidget* w = platform_detail::OwnerWidget(owner)) return w;
    TForm* main = Application ? Application->MainForm() : nullptr;
    return main && main->Showing() ? main->Widget() : nullptr;
}

// While a worker's box waits, activating the window it stands over (a click on it)
// hands the focus back to the box, so that neither the user nor a screen reader loses
// it; a modal box of the window's own (Stoppe's question) keeps it meanwhile.
class RefocusBox : public QObject {
public:
    RefocusBox(QWidget* box, QWidget* window) : QObject(box), box_(box) { window->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::WindowActivate && box_)
            QTimer::singleShot(0, box_, [box = box_] {
                if (!box || !box->isVisible() || QApplication::activeModalWidget()) return;
                box->raise();
                box->activateWindow();
            });
        return false;
    }

private:
    QPointer<QWidget> box_;
};

int ShowModalBox(const MessageBoxRequest& r) {
    // A box stands over its owner, centred on it: an owner not on screen yet (a box from
    // its creation handler) comes up first.
    if (TForm* form = r.owner ? FormFromHandle(r.owner) : nullptr; form && !form->Showing()) {
        form->Show();
        // Centred on the window where the window manager put it, frame included.
        QElapsedTimer waited;
        waited.start();
        QWindow* window = form->Widget()->windowHandle();
        while (window && !window->isExposed() && waited.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::processEvents();
    }
    QPointer<Box> box = new Box(r, BoxParent(r.owner));
    box->setWindowModality(Qt::ApplicationModal);
    box->exec();
    if (!box) return IDCANCEL;   // its owner went away meanwhile
    const int answer = box->Answer();
    delete box.data();
    return answer;
}

// A worker's box leaves the program's windows usable: the worker waits, not the user.
void ShowWorkerBox(const MessageBoxRequest& r, const std::shared_ptr<platform_detail::GuiCall>& call) {
    QWidget* parent = BoxParent(r.owner);
    auto* box = new Box(r, parent);
    box->setWindowModality(Qt::NonModal);
    if (parent) new RefocusBox(box, parent->window());
    QObject::connect(box, &QDialog::finished, box, [box, call] {
        call->Complete(box->Answer());
        box->deleteLater();
    });
    // Also when the owner window takes it away.
    QObject::connect(box, &QObject::destroyed, [call] { call->Complete(IDCANCEL); });
    QPointer<Box> guard(box);
    call->cancel = [guard] {
        if (!guard) return;
        guard->disconnect();
        guard->hide();
        guard->deleteLater();
    };
    box->show();
    box->raise();
    box->activateWindow();
}

}  // namespace

platform_detail::HookSlot<MessageBoxHook>& platform_detail::MessageBoxHookSlot() {
    static HookSlot<MessageBoxHook> slot;
    return slot;
}

int MessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
    MessageBoxRequest r;
    r.owner = owner;
    r.text = text ? text : "";
    r.caption = caption ? caption : "Erreur";
    r.type = type;
    r.fromWorker = !platform_detail::OnGuiThread();
    // While a worker asks, the medium it writes to must be free to be taken out.
    if (r.fromWorker) platform_detail::LetThisThreadsMediumLocksGo();
    if (!r.fromWorker) {
        if (const auto hook = platform_detail::MessageBoxHookSlot().Get())
            if (const auto answer = hook(r)) return *answer;
        return ShowModalBox(r);
    }
    return platform_detail::CallOnGui([r](std::shared_ptr<platform_detail::GuiCall> call) {
        if (const auto hook = platform_detail::MessageBoxHookSlot().Get()) {
            if (const auto answer = hook(r)) {
                call->Complete(*answer);
                return;
            }
        }
        ShowWorkerBox(r, call);
    });
}

void platform_detail::ServeEventsFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

int platform_detail::AskWhile(const MessageBoxRequest& request, const std::function<bool()>& open) {
    if (const auto hook = MessageBoxHookSlot().Get())
        if (const auto answer = hook(request)) return *answer;
    QPointer<Box> box = new Box(request, BoxParent(request.owner));
    box->setWindowModality(Qt::NonModal);
    // Over a window that takes no input meanwhile, the box still does.
    box->setEnabled(true);
    int answer = 0;
    QObject::connect(box.data(), &QDialog::finished, box.data(), [&answer, box] { answer = box->Answer(); });
    box->show();
    box->raise();
    box->activateWindow();
    while (answer == 0 && box && box->isVisible() && open()) ServeEventsFor(100);
    if (box) {
        box->disconnect();
        box->hide();
        delete box.data();
    }
    return answer;
}
