// The About box: what the program is, its icon, and an OK button.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

class CAboutDlg : public QDialog {
    Q_OBJECT

public:
    // `parent` owns the box; the box is centred over it and keeps it from
    // taking input while it shows.
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;
};
