// Driving the layer's format dialogs as a user would, for the tests that format.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>

#include <functional>

// A visible top-level dialog by object name ("FormatMediumDialog", "FormatDriveDialog").
QDialog* VisibleDialog(const QString& name);
// The text of the dialog's label `name`.
QString LabelText(QWidget* dialog, const char* name);

// What the format dialog showed, and how its format ended.
struct FormatSeen {
    bool shown = false;
    QString title, drive, capacity, status;
    QStringList fileSystems;
    bool quickChecked = false;
    Qt::WindowModality modality = Qt::NonModal;
};

// Drives the next format dialog when it shows: `fill` sets it up (file system, label...),
// "Démarrer" is clicked, and "Fermer" once the format is over. Polled from the event
// loop, so that it also runs inside the dialog's own loop; `seen` must outlive it.
void DriveFormatDialog(FormatSeen& seen, std::function<void(QDialog*)> fill);

// Sets the dialog's file system ("FAT", "ext2"), volume label and quick format.
std::function<void(QDialog*)> ChooseFormat(const QString& fileSystem, const QString& label, bool quick);
