#pragma once
// A conversation: header with title and call buttons, the keys, a centre the opener fills with
// the message area, and the composer.
#include <QString>
#include <QWidget>
#include <functional>

#include "ui/chat_view/key_strip.hpp"
#include "ui/pulsar/velto_pulsar.hpp"
#include "ui/sprites/aero_slicer.hpp"

class QVBoxLayout;

namespace velto::ui {

struct ChatViewProps {
  QString Name;
  QString Status;
  bool IsGroup = false;
  SlicerPtr Slicer;  // emoticons of the popup; with a sheet the status dot is transparent
  std::function<void()> OnCall;
  std::function<void(const QString&)> OnSend;
  std::function<void()> OnSendFile;
  std::function<void()> OnTyping;  // a change that leaves the entry non-empty
  std::function<void()> OnVideo;   // empty: no "Video" button (likewise Call and the file)
  KeyStripProps Keys;
};

struct ChatView {
  QWidget* Container = nullptr;
  VeltoPulsar Pulsar;
  QWidget* Centre = nullptr;  // "No messages yet." until SetCentre replaces it

  // Puts widget in the centre in place of the current one, which is deleted.
  void SetCentre(QWidget* widget);
};

inline constexpr int kEmoticonPopupX = 100;
inline constexpr int kEmoticonPopupY = 300;

ChatView NewChatView(const ChatViewProps& props);

}  // namespace velto::ui
