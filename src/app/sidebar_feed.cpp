/*
 * Turns batches of UI events into changes of single sidebar rows. The handlers called from apply
 * first update the feed's own copies of the rows, then send the changed row to the sidebar by
 * index, so copies and sidebar must hold the same rows in the same order. A ViewsStale event hands
 * over to a full reload instead, and reset then gives the feed its new starting point.
 */
#include "app/sidebar_feed.hpp"

#include "ui/sidebar/sidebar.hpp"

namespace velto::app {

namespace {
QString q(const std::string& s) {
  return QString::fromStdString(s);
}
}  // namespace

SidebarFeed::SidebarFeed(ui::VeltoSidebar* sidebar, UiEvents& events, Sources sources)
    : QObject(sidebar), sidebar_(sidebar), sources_(std::move(sources)) {
  subscription_ =
      events.deliveredPaced.subscribe([this](const UiEventBatch& batch) { apply(batch); });
}

void SidebarFeed::reset(std::vector<ui::SidebarContact> recent,
                        std::vector<ui::SidebarGroup> groups) {
  // Only the copies change here; the sidebar itself is not told.
  recent_ = std::move(recent);
  groups_ = std::move(groups);
}

QString SidebarFeed::PreviewLine(const std::string& author, const std::string& body,
                                 const std::string& me) {
  // simplified() also trims the ends and collapses runs of blanks: the user's own "hi\n  there"
  // becomes "You: hi there".
  QString text = q(body).simplified();
  return author == me ? QStringLiteral("You: ") + text : text;
}

int SidebarFeed::recentIndex(const std::string& name) const {
  const QString key = q(name);
  for (size_t i = 0; i < recent_.size(); ++i)
    if (recent_[i].Username == key) return int(i);
  return -1;
}

void SidebarFeed::apply(const UiEventBatch& batch) {
  const std::string me = sources_.me ? sources_.me() : std::string();
  bool contacts = false;
  for (const UiEvent& event : batch) {
    if (std::holds_alternative<ViewsStale>(event)) {
      // Reads everything, so the rest of this batch is in it already.
      if (sources_.reload) sources_.reload();
      return;
    }
    if (const auto* added = std::get_if<MessageAdded>(&event)) {
      messageAdded(*added, me);
    } else if (const auto* unread = std::get_if<UnreadChanged>(&event)) {
      unreadChanged(unread->chat);
    } else if (const auto* contact = std::get_if<ContactChanged>(&event)) {
      // The call stands first on purpose: with the operands swapped, a true flag would skip it and
      // later contacts would keep their old rows.
      contacts = contactChanged(contact->user) || contacts;
    }
  }
  // Told once per batch, however many contacts changed.
  if (contacts && sources_.contactsChanged) sources_.contactsChanged();
}

void SidebarFeed::messageAdded(const MessageAdded& e, const std::string& me) {
  // Only contacts have a row here: a group's message, or a stranger's, changes none.
  const int from = recentIndex(e.chat);
  if (from < 0 || e.chat == kEchoName) return;
  // The newest conversation comes first, after the echo entry.
  const int to = !recent_.empty() && recent_.front().Username == q(kEchoName) ? 1 : 0;
  ui::SidebarContact entry = std::move(recent_[size_t(from)]);
  entry.Preview = PreviewLine(e.row.author, e.row.body, me);
  recent_.erase(recent_.begin() + from);
  // With the echo entry at 0 and from at 3, to is 1 and the old rows 1 and 2 become 2 and 3.
  // Erasing first cannot shift the target, since from is never smaller than to.
  recent_.insert(recent_.begin() + to, entry);
  sidebar_->MoveRecentChat(from, to);
  sidebar_->SetRecentChat(to, entry);
}

void SidebarFeed::unreadChanged(const std::string& chat) {
  const int count = sources_.unread ? sources_.unread(chat) : 0;
  if (const int i = recentIndex(chat); i >= 0) {
    if (recent_[size_t(i)].Unread == count) return;
    recent_[size_t(i)].Unread = count;
    sidebar_->SetRecentChat(i, recent_[size_t(i)]);
    return;
  }
  const QString key = q(chat);
  for (size_t i = 0; i < groups_.size(); ++i) {
    // There is no break after a match, so every group row with this id is brought up to date.
    if (groups_[i].ConvoId != key || groups_[i].Unread == count) continue;
    groups_[i].Unread = count;
    sidebar_->SetGroup(int(i), groups_[i]);
  }
}

bool SidebarFeed::contactChanged(const std::string& user) {
  const std::optional<FriendInfo> f = sources_.contact ? sources_.contact(user) : std::nullopt;
  const int i = recentIndex(user);
  // A known contact without a Recent row still returns true, so the contact lists are refreshed
  // for it.
  if (!f || i < 0) return f.has_value();
  ui::SidebarContact& entry = recent_[size_t(i)];
  entry.Status = q(f->Status);
  entry.Avatar = q(f->Avatar);
  entry.Mood = q(f->Mood);
  entry.DisplayName = q(f->DisplayName);
  sidebar_->SetRecentChat(i, entry);
  return true;
}

}  // namespace velto::app
