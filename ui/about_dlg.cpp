#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "ui/app_icon.h"
#include "ui/dialog_units.h"
#include "update/firmware_release.h"

namespace {

// The box's size and its controls' places, in dialog units.
constexpr int kAboutWidthDlu = 205;
constexpr int kAboutHeightDlu = 60;

// Two lines, clear of the OK button below the second; a build that carries
// the generated test image says so on a third.
constexpr const char* kAboutText = "Quorvel Updater, Version 0.1.0.0\nFirmware release V1.15";
constexpr const char* kTestImageLine = "\nThis build carries a test image.";

}  // namespace

CAboutDlg::CAboutDlg(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("aboutDialog"));
    setWindowTitle(QStringLiteral("About"));
    setFont(qv::DialogFont());
    const qv::DialogBaseUnits units = qv::MeasureBaseUnits(font());
    setFixedSize(qv::DialogSize(kAboutWidthDlu, kAboutHeightDlu, units));

    QString about = QString::fromLatin1(kAboutText);
    if (qv::kReleaseIsTestImage) about += QLatin1String(kTestImageLine);
    auto* text = new QLabel(about, this);
    text->setObjectName(QStringLiteral("aboutText"));
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setWordWrap(true);
    text->setGeometry(qv::DialogRect(37, 16, 159, 26, units));

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("aboutOk"));
    ok->setDefault(true);
    ok->setGeometry(qv::DialogRect(141, 37, 50, 14, units));
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);

    // An icon control takes the icon's own size at its top left corner.
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("aboutIcon"));
    const QRect iconArea = qv::DialogRect(11, 17, 20, 20, units);
    icon->setGeometry(QRect(iconArea.topLeft(), QSize(qv::kLargeIconPx, qv::kLargeIconPx)));
    icon->setPixmap(qv::AppIcon().pixmap(qv::kLargeIconPx, qv::kLargeIconPx));

    setWindowIcon(qv::AppIcon());
    ok->setFocus();
}

CAboutDlg::~CAboutDlg() = default;
