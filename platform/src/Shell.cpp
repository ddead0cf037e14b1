// The shell's "open": addresses and documents go to the desktop's handler, never
// through a command shell.
#include "platform/Drives.h"
#include "platform/Hooks.h"
#include "platform/WinApi.h"

#include "GuiThread.h"
#include "HookSlot.h"
#include "QtText.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <cstdint>
#include <mutex>

using platform_detail::Q;

namespace {

// The Win32 results of the call.
constexpr int kOpened = 42;
constexpr int kFileNotFound = 2;
constexpr int kNoAssociation = 31;

platform_detail::HookSlot<ShellHook> gHook;

HINSTANCE AsInstance(int code) { return reinterpret_cast<HINSTANCE>(static_cast<std::intptr_t>(code)); }

// "mailto:x", "https://x": a scheme of two letters or more ("c:\x" is a path).
bool IsUrl(const QString& s) {
    static const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.\\-]+:"));
    return scheme.match(s).hasMatch();
}

// The local file a path names: drive letters resolved, relative to `dir` when given.
std::optional<QString> LocalPath(const std::string& path, const std::string& dir) {
    const auto resolved = ResolveDrivePath(path);
    if (!resolved) return std::nullopt;
    QString p = Q(*resolved);
    if (QDir::isRelativePath(p) && !dir.empty()) {
        const auto base = ResolveDrivePath(dir);
        if (!base) return std::nullopt;
        p = QDir(Q(*base)).filePath(p);
    }
    return QFileInfo(p).absoluteFilePath();
}

int Open(const std::string& operation, const std::string& file, const std::string& dir) {
    if (!operation.empty() && QString::fromStdString(operation).compare(QLatin1String("open"), Qt::CaseInsensitive) != 0)
        return kNoAssociation;
    if (file.empty()) return kFileNotFound;
    QUrl url;
    if (IsUrl(Q(file))) {
        url = QUrl(Q(file), QUrl::TolerantMode);
    } else {
        const auto path = LocalPath(file, dir);
        if (!path) return kFileNotFound;
        url = QUrl::fromLocalFile(*path);
    }
    if (!url.isValid()) return kFileNotFound;
    if (url.isLocalFile() && !QFileInfo::exists(url.toLocalFile())) return kFileNotFound;
    return QDesktopServices::openUrl(url) ? kOpened : kFileNotFound;
}

}  // namespace

void SetShellHook(ShellHook hook) {
    gHook.Set(std::move(hook));
}

// The parameters only matter to programs; documents and addresses take none.
HINSTANCE ShellExecuteA(HWND owner, LPCSTR operation, LPCSTR file, LPCSTR parameters, LPCSTR directory,
                        int showCmd) {
    const std::string op = operation ? operation : "";
    const std::string f = file ? file : "";
    const std::string params = parameters ? parameters : "";
    const std::string dir = directory ? directory : "";
    const auto run = [&]() -> int {
        if (const auto hook = gHook.Get())
            if (const auto answer = hook(owner, op, f, params, dir, showCmd)) return *answer;
        return Open(op, f, dir);
    };
    if (platform_detail::OnGuiThread()) return AsInstance(run());
    // The desktop services belong to the GUI thread.
    return AsInstance(platform_detail::CallOnGui(
        [&](std::shared_ptr<platform_detail::GuiCall> call) { call->Complete(run()); }));
}
