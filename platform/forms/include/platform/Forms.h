// Windows and the application object.
#pragma once

#include <platform/Controls.h>
#include <platform/FormResource.h>

#include <functional>
#include <string>
#include <vector>

class QDialog;

enum TBorderStyle { bsNone, bsSingle, bsSizeable, bsDialog, bsToolWindow, bsSizeToolWin };
enum TBorderIcon { biSystemMenu, biMinimize, biMaximize, biHelp };
enum TPosition { poDesigned, poDefault, poDefaultPosOnly, poDefaultSizeOnly, poScreenCenter,
                 poDesktopCenter, poMainFormCenter, poOwnerFormCenter };

// A top-level window built from its form resource.
class TForm : public TWinControl {
public:
    explicit TForm(TComponent* owner);
    ~TForm() override;

    Property<AnsiString> Caption;
    Property<int> ClientWidth, ClientHeight;
    TIcon* Icon() { return &icon_; }
    TPosition Position = poDesigned;
    TBorderStyle BorderStyle = bsSizeable;
    std::set<TBorderIcon> BorderIcons{biSystemMenu, biMinimize, biMaximize};
    TNotifyEvent OnCreate;
    TModalResult ModalResult = mrNone;

    // Native handle, for owners of message boxes and dialogs.
    HWND Handle() const;
    int ShowModal();
    void Show();
    void Close();
    bool Showing() const;
    // The window is on screen, not minimised, and has the keyboard focus of the desktop.
    bool Active() const;

    bool SetProperty(const std::string& name, const ResValue& value) override;
    void Loaded() override;
    TNotifyEvent* Event(const std::string& name) override;
    // Layer use: the form's button that Enter activates, and the one Escape activates.
    TButton* DefaultButton() const;
    TButton* CancelButton() const;
    // Components created from the resource, in resource order.
    std::vector<TControl*> ResourceControls;

protected:
    // Reads the form resource `resourceName`: creates the components, sets the
    // properties, binds fields and handlers declared by DeclareBindings, then runs
    // OnCreate. Call it from the derived constructor.
    void InitFromResource(const std::string& resourceName);
    virtual void DeclareBindings(FormBindings& bindings) = 0;

private:
    void ApplyBorder();
    friend class AcceleratorRule;
    QDialog* dialog_;
    std::vector<TWinControl*> tabOrder_;
    TIcon icon_;
};

// The window of a native handle (for the layer's dialogs).
TForm* FormFromHandle(HWND handle);

// The application object.
class TApplication : public TComponent {
public:
    TApplication();
    ~TApplication() override;

    void Initialize();
    Property<AnsiString> Title;
    template <class T>
    void CreateForm(T*& reference) {
        reference = nullptr;
        T* form = new T(this);
        reference = form;
        FormCreated(form);
    }
    // Shows the main form and runs the message loop, then EndRun. When threads are left
    // (stuck on a device or a share that does not answer), or the user chose to quit
    // anyway, the connections to the display and the buses are let go and the process
    // leaves with _exit; ended by a signal, it then dies of that signal.
    void Run();
    // Runs once the main form has closed, before the program ends: what must be left in
    // order (a disk mid-write) starts here, and the event loop goes on until
    // EndShutdown, the main form shown meanwhile (without input) so that it can say that
    // the program stops. Without it the program ends at once.
    TNotifyEvent OnShutdown;
    // Asked once the clean-up has run ShutdownPatienceMs without an end (and again after
    // each Non): the question that says what does not answer and what may be left there;
    // Oui quits at once, the windows hidden first. The box goes by itself when the
    // clean-up ends meanwhile. "" asks nothing, and the wait goes on. Not asked when the
    // system ended the program: the clean-up then has ShutdownLimitMs.
    std::function<AnsiString()> OnShutdownStalled;
    int ShutdownPatienceMs = 5000;
    // Calls OnShutdown (Run does, once the loop has ended); ShuttingDown until EndShutdown.
    void BeginShutdown();
    void EndShutdown();
    bool ShuttingDown() const { return shuttingDown_; }
    // What Run does once its loop has ended: OnShutdown and the wait for EndShutdown,
    // bounded as above, then every thread of the program waited for (in the event loop)
    // and joined. False when the user quit a clean-up that did not end, or when some
    // thread was still running ShutdownLimitMs after the clean-up had ended: stuck on a
    // device that does not answer, it cannot be joined (Run then leaves with _exit).
    bool EndRun();
    int ShutdownLimitMs = 10000;
    // The end asked by the system, as the main form's close box does, without a question:
    // SIGTERM, SIGHUP and SIGINT (the signal's number) and the session's end (0), seen in
    // the event loop. The first one counts; a later one during the end quits at once.
    void EndBySystem(int signal);
    // Set once the system asked for the end; the signal, or 0 for the session's end.
    bool EndedBySystem() const { return endedBySystem_; }
    int EndSignal() const { return endSignal_; }
    // The user chose to quit a clean-up that did not end: the windows are hidden.
    bool Abandoned() const { return abandoned_; }
    // Ends the message loop (closing the main form does this).
    void Terminate();
    bool Terminated() const { return terminated_; }
    // Shows an exception's message: caption Title, OK button, stop icon.
    void ShowException(const Exception& e);
    // The user's guide, opened with the desktop's viewer by F1 in any form.
    AnsiString HelpFile;
    // Opens HelpFile; when it cannot be, a box says so. False then.
    bool HelpShowTableOfContents();
    // Runs pending events once.
    void ProcessMessages();
    TForm* MainForm() const { return mainForm_; }
    HWND Handle() const { return nullptr; }
    // Hands an exception raised inside an event handler to ShowException.
    void HandleException(const std::exception& e);
    // The desktop file that starts the application, without ".desktop"
    // ("org.example.App"): names the application to the desktop.
    Property<AnsiString> DesktopName;
    // The application's launcher or taskbar entry shows `fraction` (0 to 1) of its work
    // done, until HideProgress. Nothing happens without a session bus.
    void ShowProgress(double fraction);
    void HideProgress();
    // A desktop notification from the application: Title as its summary, `text` as its
    // body, the main form's icon as its picture. Nothing happens without a session bus.
    void Notify(const AnsiString& text);
    // Layer use: a form is being destroyed.
    void FormDestroyed(TForm* form);

private:
    void FormCreated(TForm* form);
    TForm* mainForm_ = nullptr;
    AnsiString title_;
    // Waits for EndShutdown, bounded; false when the clean-up was given up.
    bool WaitForCleanUp();
    bool terminated_ = false;
    bool shuttingDown_ = false;
    bool endedBySystem_ = false;
    int endSignal_ = 0;
    bool abandoned_ = false;
    bool quitNow_ = false;
    bool endRunning_ = false;
};

// Created by InitPlatform; the toolkit application exists before any form.
extern TApplication* Application;
// Creates the toolkit application for argc/argv; call first in the program's main.
void InitPlatform(int& argc, char** argv);
// Wraps an event handler call so that an Exception is shown by the application.
void CallHandler(const TNotifyEvent& handler, TObject* sender);
