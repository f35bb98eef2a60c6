#pragma once
// One message: the author's name over the body, on a light gradient with a thin border. Own
// and other messages differ in colour only.
#include <QString>
#include <QWidget>

#include "ui/sprites/aero_slicer.hpp"

namespace velto::ui {

class MessageBubble : public QWidget {
 public:
  MessageBubble(const QString& sender, const QString& body, bool mine, const SlicerPtr& sheet,
                QWidget* parent = nullptr);

  bool mine() const { return mine_; }

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool mine_;
};

QWidget* NewMessageBubble(const QString& sender, const QString& body, bool mine,
                          const SlicerPtr& sheet, QWidget* parent = nullptr);

}  // namespace velto::ui
