// The farm key choosers of the Server and Client tabs.
#include "app/dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "worker/client.h"
#include "ui_dialog.h"

// Returns true when the choice took effect, which includes choosing no key, and false when the
// file could not be loaded.
bool Dialog::useFarmKeyFile(const QString &path)
{
    // An empty path is a valid choice: it replaces the current key with an unset one.
    if (path.isEmpty()) {
        useFarmKey(QString(), FarmKey());
        return true;
    }
    FarmKey key;
    QString error;
    // The file is loaded into a local key, so a failed load has touched neither the users of the
    // old key nor the path fields.
    if (!FarmKey::load(path, key, error)) {
        const QString line = error + QStringLiteral(" The key in use stays.");
        ui->txtConsole->appendPlainText(line);
        onUpdateClientGUIConsole(line);
        return false;
    }
    useFarmKey(path, key);
    return true;
}

void Dialog::useFarmKey(const QString &path, const FarmKey &key)
{
    // Server, client and Auto Select get the key together, so no part of the window goes on with
    // the previous one.
    serverEngine->setFarmKey(key);
    client->setFarmKey(key);
    modeSwitch->autoSelect().setFarmKey(key);
    ui->txtFarmKeyServer->setText(path);
    ui->txtFarmKeyClient->setText(path);
    const QString line = key.isSet() ? QStringLiteral("Farm key in use: ") + path
                                     : QStringLiteral("No farm key: datagrams and records go untagged");
    ui->txtConsole->appendPlainText(line);
    onUpdateClientGUIConsole(line);
}

void Dialog::onBtnFarmKeyClicked()
{
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Choose the farm key file"), QDir::homePath(),
                                                        tr("Key files (*.key);; All files (*)"));
    // A cancelled file dialog returns an empty string, which useFarmKeyFile would take as a
    // request to drop the key.
    if (!chosen.isEmpty())
        useFarmKeyFile(chosen);
}
