/*
 * Builds the About box from its shared layout description, adds a test-image line to the label's
 * text in a test-image release, and makes the OK button close the box as accepted.
 */
#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/app_icon.h"
#include "ui/dialog_layout.h"
#include "update/firmware_release.h"

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("IDD_ABOUT_DIALOG"));
    const qv::DialogLayout layout(qv::dlg::kAboutDialog, this);
    auto* text = layout.Control<QLabel>(IDC_ABOUT_TEXT);
    // The line is appended after the text the layout already gave the label.
    if (qv::kReleaseIsTestImage)
        text->setText(text->text() + QLatin1String(qv::dlg::kTestImageLine));
    auto* ok = layout.Control<QPushButton>(IDC_ABOUT_OK);
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    setWindowIcon(qv::AppIcon());
    // Focus starts on OK, so the keyboard acts on it first.
    ok->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
