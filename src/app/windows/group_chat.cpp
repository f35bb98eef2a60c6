#include "app/windows/group_chat.hpp"

#include <QStringList>
#include <chrono>

#include "protocol/envelope_types.hpp"
#include "ui/group_dialog/group_dialog.hpp"
#include "ui/sign_in/message_dialog.hpp"

namespace velto::app {

std::string NewConvoId(const std::string& me, std::int64_t unixNanos) {
  return "convo_" + std::to_string(unixNanos) + "_" + me;
}

void showNewGroupDialog(const GroupDialogContext& context,
                        std::function<void(protocol::VuruzMessage)> send) {
  ui::GroupDialogProps props;
  if (context.friends)
    for (const FriendInfo& f : context.friends())
      props.Candidates << QString::fromStdString(f.Username);
  auto main = [context] { return context.mainWindow ? context.mainWindow() : nullptr; };
  props.OnCreate = [context, main, send = std::move(send)](const QString& name,
                                                           const QStringList& members) {
    if (name.trimmed().isEmpty()) return;
    if (members.isEmpty()) {
      ui::ShowMessageDialog(main(), QMessageBox::Information, "Velto",
                            "Select at least one contact");
      return;
    }
    protocol::VuruzMessage m;
    m.Type = protocol::types::kConvoCreate;
    m.Sender = context.username ? context.username() : std::string();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    m.ConvoID = NewConvoId(m.Sender, nanos);
    m.ConvoName = name.toStdString();
    std::vector<std::string> names;
    for (const QString& member : members) names.push_back(member.toStdString());
    m.Members = std::move(names);
    if (send) {
      send(std::move(m));
    } else if (context.send) {
      context.send(std::move(m));
    }
  };
  ui::NewGroupDialog(props, main());
}

}  // namespace velto::app
