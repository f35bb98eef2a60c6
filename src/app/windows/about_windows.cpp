/*
 * Opens the About window, filled with the logo and a fixed Markdown text, and the credit window,
 * whose button only shows a notice naming an endpoint. Each window is built from a props struct
 * moved into its ui factory, is shown without blocking and deletes itself when closed, so nothing
 * here owns it afterwards.
 */
#include "app/windows/about_windows.hpp"

#include <QPointer>
#include <QWidget>
#include <memory>

#include "common/resolve_asset.hpp"
#include "ui/about/about_window.hpp"
#include "ui/about/credit_window.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

const char* AboutText() {
  return "# Velto 1.0.0\n"
         "\n"
         "**Version:** 1.0.0-Forensic (Mesh-Ready)\n"
         "\n"
         "**Authors**\n"
         "\n"
         "- The Velto client team — desktop client and calls\n"
         "- The Vuruz team — relay server and peer mesh\n"
         "- The Velto design team — interface and sound\n"
         "\n"
         "**Official Website**\n"
         "\n"
         "[velto.chat](https://velto.chat)\n"
         "\n"
         "**Thanks**\n"
         "\n"
         "- Everyone who tested the mesh on flaky networks\n"
         "- The authors of the open-source libraries Velto is built on\n"
         "\n"
         "---\n"
         "\n"
         "*Your conversations belong to you.*\n";
}

void showAboutDialog() {
  ui::AboutProps props;
  props.LogoPath = QString::fromStdString(ResolveAsset("assets/velto_logo.png"));
  props.Text = QString::fromUtf8(AboutText());
  QWidget* w = ui::NewAboutWindow(std::move(props));
  w->setAttribute(Qt::WA_DeleteOnClose);
  w->show();
}

// The button's handler is made before the window exists, so it shares a heap-held QPointer that is
// filled in once the factory returns. That pointer turns null when the window is deleted, which is
// why both the handler and the notice's callback test it first.
void ShowBuyCreditDialog(std::function<std::string()> apiEndpoint) {
  auto window = std::make_shared<QPointer<QWidget>>();
  ui::CreditProps props;
  props.OnAddCredit = [apiEndpoint = std::move(apiEndpoint), window](const QString&) {
    if (*window == nullptr) return;
    // Closed once the notice is read: closing it at once would take the notice with it.
    ui::ShowMessageDialog(*window, QMessageBox::Information, QStringLiteral("Velto API"),
                          QString::fromStdString("Connecting to " + apiEndpoint() + "..."),
                          [window] {
                            if (*window != nullptr) (*window)->close();
                          });
  };
  QWidget* w = ui::NewCreditWindow(std::move(props));
  w->setAttribute(Qt::WA_DeleteOnClose);
  *window = w;
  w->show();
}

}  // namespace velto::app
