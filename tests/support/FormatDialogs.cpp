/*
 * Plays the user of a modal format dialog: a timer finds the dialog by name, fills it in, starts
 * the format and closes it once done. What it reads on the way goes into the caller's FormatSeen.
 * It has to be set going before the code that opens the dialog, since that code may not return
 * until the dialog closes.
 */
#include "FormatDialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

#include <memory>

QDialog* VisibleDialog(const QString& name) {
    // The cast is unchecked: the name must belong to a QDialog.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->objectName() == name) return static_cast<QDialog*>(w);
    return nullptr;
}

QString LabelText(QWidget* dialog, const char* name) {
    if (auto* label = dialog->findChild<QLabel*>(name)) return label->text();
    return {};
}

void DriveFormatDialog(FormatSeen& seen, std::function<void(QDialog*)> fill) {
    auto* timer = new QTimer(qApp);
    // Counted from this call, so it covers both waiting for the dialog and the format itself.
    auto deadline = std::make_shared<QDeadlineTimer>(std::chrono::minutes(2));
    auto started = std::make_shared<bool>(false);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, started, &seen, fill] {
        QDialog* dialog = VisibleDialog(QStringLiteral("FormatMediumDialog"));
        const auto stop = [timer] {
            timer->stop();
            timer->deleteLater();
        };
        if (deadline->hasExpired()) {
            ADD_FAILURE() << "the format dialog never came or never ended";
            // Ends the dialog's own loop, so the test goes on to fail instead of hanging.
            if (dialog) dialog->done(QDialog::Rejected);
            return stop();
        }
        if (!dialog) return;
        // Runs on the first tick that sees the dialog; the defaults are read before fill changes
        // them.
        if (!*started) {
            seen.shown = true;
            seen.title = dialog->windowTitle();
            seen.drive = LabelText(dialog, "drive");
            seen.capacity = dialog->findChild<QComboBox*>("capacity")->currentText();
            auto* fileSystem = dialog->findChild<QComboBox*>("fileSystem");
            for (int i = 0; i < fileSystem->count(); ++i) seen.fileSystems << fileSystem->itemText(i);
            seen.quickChecked = dialog->findChild<QCheckBox*>("quick")->isChecked();
            seen.modality = dialog->windowModality();
            fill(dialog);
            dialog->findChild<QPushButton*>("start")->click();
            *started = true;
            return;
        }
        // While it formats, the dialog's buttons are disabled.
        if (!dialog->findChild<QPushButton*>("close")->isEnabled()) {
            // A format under way keeps its dialog, whatever the user presses.
            dialog->reject();
            return;
        }
        seen.status = LabelText(dialog, "status");
        dialog->findChild<QPushButton*>("close")->click();
        stop();
    });
    timer->start(5);
}

std::function<void(QDialog*)> ChooseFormat(const QString& fileSystem, const QString& label, bool quick) {
    return [=](QDialog* dialog) {
        auto* combo = dialog->findChild<QComboBox*>("fileSystem");
        // An unknown name gives index -1, which leaves nothing selected.
        combo->setCurrentIndex(combo->findText(fileSystem));
        dialog->findChild<QLineEdit*>("label")->setText(label);
        dialog->findChild<QCheckBox*>("quick")->setChecked(quick);
    };
}
