#pragma once
// The keys of a conversation, for comparing with the contact by another channel, and the way
// out after the contact's key genuinely changed: forgetting the pinned one.
#include <QString>
#include <QWidget>
#include <functional>

namespace velto::ui {

struct KeyStripProps {
  QString Contact;          // whose key; empty for a group
  QString PeerFingerprint;  // the pinned key's fingerprint; empty when none is pinned
  QString OwnFingerprint;   // empty before the own keys are loaded
  // Runs after the user confirmed the warning; empty: forgetting is not offered.
  std::function<void()> OnForgetKey;
};

// 16 hexadecimal digits in groups of four, easier to read aloud.
QString GroupFingerprint(const QString& fingerprint);

QWidget* NewKeyStrip(const KeyStripProps& props, QWidget* parent = nullptr);

}  // namespace velto::ui
