// A file dropped from a file manager.
#include "FileDrop.h"

#include <platform/Controls.h>

#include <QByteArray>
#include <QList>
#include <QMimeData>
#include <QUrl>

namespace platform_detail {

std::optional<std::string> DroppedFile(const QMimeData* data) {
    if (!data || !data->hasUrls()) return std::nullopt;
    const QList<QUrl> urls = data->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return std::nullopt;
    // The file system's bytes, also for a name that is not valid UTF-8.
    const QByteArray encoded = urls.front().path(QUrl::FullyEncoded).toLatin1();
    const QByteArray path = QByteArray::fromPercentEncoding(encoded);
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

bool DropFileInto(TEdit* edit, const QMimeData* data) {
    const auto path = DroppedFile(data);
    if (!edit || !path || !edit->Enabled()) return false;
    edit->Text = *path;
    edit->SetFocus();
    return true;
}

}  // namespace platform_detail
