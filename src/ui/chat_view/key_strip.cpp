/*
 * Builds a row with the contact's key and the user's own, plus a button that drops the pinned key.
 * A click on it opens a confirmation, and only its "Forget Key" button leads on to OnForgetKey and
 * the change of the contact's line. The texts are otherwise fixed when the strip is built, so a
 * key pinned later shows only in a new strip.
 */
#include "ui/chat_view/key_strip.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

// The space goes before positions 4, 8, 12 and so on, so none leads or trails: "0123456789abcdef"
// becomes "0123 4567 89ab cdef". Other lengths leave a shorter last group, and an empty text stays
// empty.
QString GroupFingerprint(const QString& fingerprint) {
  QString grouped;
  for (int i = 0; i < fingerprint.size(); ++i) {
    if (i > 0 && i % 4 == 0) grouped += ' ';
    grouped += fingerprint[i];
  }
  return grouped;
}

namespace {

QString contactLine(const KeyStripProps& props) {
  if (props.PeerFingerprint.isEmpty())
    return props.Contact + "'s key: not pinned yet (the next key received is pinned)";
  return props.Contact + "'s key: " + GroupFingerprint(props.PeerFingerprint);
}

QString ownLine(const KeyStripProps& props) {
  return "Your key: " + (props.OwnFingerprint.isEmpty() ? QString("not loaded")
                                                        : GroupFingerprint(props.OwnFingerprint));
}

QLabel* plainLabel(const QString& text, const QString& name) {
  auto* label = new QLabel;
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  // Lets the user select and copy the fingerprint.
  label->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont font = label->font();
  font.setPixelSize(ThemeSize("helperText"));
  label->setFont(font);
  label->setStyleSheet("color: rgb(90, 100, 115);");
  return label;
}

// Returns at once, as open does not wait for the answer. The box therefore lives on the heap,
// deletes itself on closing and holds its own copy of the callback.
void confirmForget(QWidget* anchor, const QString& contact, std::function<void()> onConfirmed) {
  auto* box =
      new QMessageBox(QMessageBox::Warning, "Velto", "Forget the key pinned for " + contact + "?",
                      QMessageBox::NoButton, anchor->window());
  box->setObjectName("forgetKeyConfirmation");
  box->setTextFormat(Qt::PlainText);
  box->setInformativeText(
      "Only do this if " + contact +
      " told you, in person or over another channel you trust, that their key changed "
      "(a new device or a reinstall).\n\nA changed key can also mean someone is intercepting "
      "your messages. After forgetting, the next key that arrives for " +
      contact +
      " is trusted without any check: compare its fingerprint with them before relying on "
      "it.");
  QPushButton* forget = box->addButton("Forget Key", QMessageBox::DestructiveRole);
  QPushButton* keep = box->addButton("Keep Key", QMessageBox::RejectRole);
  // Enter on the freshly opened box and Escape both choose to keep the key, so forgetting takes a
  // deliberate click.
  box->setDefaultButton(keep);
  box->setEscapeButton(keep);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::WindowModal);
  QObject::connect(box, &QMessageBox::buttonClicked, box,
                   [forget, onConfirmed = std::move(onConfirmed)](QAbstractButton* clicked) {
                     if (clicked == forget) onConfirmed();
                   });
  box->open();
}

}  // namespace

QWidget* NewKeyStrip(const KeyStripProps& props, QWidget* parent) {
  auto* strip = new QWidget(parent);
  strip->setObjectName("keyStrip");
  auto* row = new QHBoxLayout(strip);
  const int pad = ThemeSize("padding");
  row->setContentsMargins(pad, pad / 2, pad, pad / 2);
  row->setSpacing(2 * pad);

  QLabel* contact = nullptr;
  // A group has no contact: it gets only the own key, and the null pointer also rules out the
  // forget button below.
  if (!props.Contact.isEmpty()) {
    contact = plainLabel(contactLine(props), "contactKey");
    row->addWidget(contact);
  }
  row->addWidget(plainLabel(ownLine(props), "ownKey"));
  row->addStretch(1);

  if (contact != nullptr && !props.PeerFingerprint.isEmpty() && props.OnForgetKey) {
    auto* forget = new QPushButton("Forget Key...");
    forget->setObjectName("forgetKeyButton");
    forget->setFlat(true);
    forget->setToolTip(
        "After a genuine key change: drop the pinned key so the new one is "
        "pinned");
    row->addWidget(forget);
    // The capture copies the whole props, though it is a reference here, so the handler does not
    // depend on the caller's record.
    QObject::connect(forget, &QPushButton::clicked, strip, [=] {
      confirmForget(strip, props.Contact, [=] {
        // The label and the button are used after this returns, so the callback must leave the
        // strip alive.
        props.OnForgetKey();
        // With no fingerprint, contactLine picks its "not pinned yet" wording.
        contact->setText(contactLine({props.Contact, {}, {}, {}}));
        forget->hide();
      });
    });
  }
  return strip;
}

}  // namespace velto::ui
