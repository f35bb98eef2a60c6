/*
 * Shows contacts or groups as painted rows, with no widget per row. ContactListView owns a model
 * that holds the rows and a delegate that paints them, reading each value through the model's
 * roles. Changes enter through the view's setters, and the model emits the matching signal so that
 * Qt repaints or moves just what is needed. A choice travels the other way: the selection signal
 * reaches selected, which asks the repeat rule, clears the selection and calls the owner's
 * callback from the event loop.
 */
#include "ui/sidebar/contact_list.hpp"

#include <QAbstractListModel>
#include <QHash>
#include <QImage>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QStyledItemDelegate>
#include <QTimer>
#include <memory>

#include "ui/avatars/avatar_with_status.hpp"
#include "ui/theme/theme_colors.hpp"
#include "ui/theme/theme_fonts.hpp"
#include "ui/theme/theme_sizes.hpp"

namespace velto::ui {

namespace {

// Keeps the rows in a vector whose order is the order on screen. Every change must go through its
// setters, since the view learns of changes only from the signals they emit.
class ContactListModel : public QAbstractListModel {
 public:
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override {
    // A flat list: a valid parent is a row, and rows have no children.
    return parent.isValid() ? 0 : int(rows_.size());
  }

  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || index.row() >= int(rows_.size())) return {};
    const ContactRow& r = rows_[size_t(index.row())];
    switch (role) {
      case Qt::DisplayRole:
        return r.Label;
      // What a screen reader gets in place of the painted badge and preview: a row "Ann" with 3
      // unread and the preview "hi" reads "Ann, 3 unread: hi".
      case Qt::AccessibleTextRole: {
        QString text = r.Label;
        if (r.Unread > 0) text += QStringLiteral(", %1 unread").arg(r.Unread);
        if (!r.Preview.isEmpty()) text += QStringLiteral(": ") + r.Preview;
        return text;
      }
      case ContactListView::PreviewRole:
        return r.Preview;
      case ContactListView::StatusRole:
        return r.Status;
      case ContactListView::AvatarRole:
        return r.Avatar;
      case ContactListView::UnreadRole:
        return r.Unread;
      case ContactListView::GroupRole:
        return r.Group;
      case ContactListView::KeyRole:
        return r.Key;
      default:
        return {};
    }
  }

  void setRows(std::vector<ContactRow> rows) {
    // With an equal count only the contents are announced as changed, so the view keeps its scroll
    // position, which a reset would lose. Two empty lists take the reset path, because
    // index(int(rows_.size()) - 1) would not name a row.
    if (rows.size() == rows_.size() && !rows_.empty()) {
      rows_ = std::move(rows);
      emit dataChanged(index(0), index(int(rows_.size()) - 1));
      return;
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
  }

  void setRow(int i, ContactRow row) {
    if (i < 0 || i >= int(rows_.size())) return;
    rows_[size_t(i)] = std::move(row);
    emit dataChanged(index(i), index(i));
  }

  // Here to is the final index of the row, while Qt counts before the removal. Moving 1 to 3 in A
  // B C D announces destination 4, erases B to leave A C D, and inserts at 3 for A C D B. Moving
  // up needs no correction: 3 to 1 gives A D B C. Equal indexes return early, because Qt rejects a
  // move onto itself and endMoveRows must not follow a rejected begin.
  void moveRow(int from, int to) {
    const int n = int(rows_.size());
    if (from == to || from < 0 || to < 0 || from >= n || to >= n) return;
    // Qt names the destination as the row the moved one goes before.
    beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
    ContactRow moved = std::move(rows_[size_t(from)]);
    rows_.erase(rows_.begin() + from);
    rows_.insert(rows_.begin() + to, std::move(moved));
    endMoveRows();
  }

  const std::vector<ContactRow>& rows() const { return rows_; }

 private:
  std::vector<ContactRow> rows_;
};

// The badge text: the count, capped so the pill stays small.
QString unreadText(int n) {
  return n > 99 ? QStringLiteral("99+") : QString::number(n);
}

// Paints a row from left to right: the picture, then the badge at the far edge, then the text in
// what is left between them.
class ContactRowDelegate : public QStyledItemDelegate {
 public:
  ContactRowDelegate(int avatarSize, QObject* parent)
      : QStyledItemDelegate(parent), avatarSize_(avatarSize) {}

  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const override {
    // The height does not depend on the row, which setUniformItemSizes in the view relies on.
    // VeltoSidebar::SetGroups computes the same sum to size its list, so the two must change
    // together.
    return {option.rect.width(), avatarSize_ + ThemeSize("padding")};
  }

  void paint(QPainter* p, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    // Text and icon are emptied so that the style draws just the background for hover and
    // selection; the content is painted by hand below.
    opt.text.clear();
    opt.icon = {};
    opt.state &= ~QStyle::State_HasFocus;
    const QWidget* w = option.widget;
    QStyle* style = w != nullptr ? w->style() : nullptr;
    if (style != nullptr) style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, p, w);

    const int pad = ThemeSize("padding");
    const QRect r = option.rect;
    const QRect avatarRect(r.left() + pad, r.top() + (r.height() - avatarSize_) / 2, avatarSize_,
                           avatarSize_);
    // The view paints its rows with one shared painter, so the pen, brush and font set here must
    // be undone before the next row.
    p->save();
    p->setRenderHint(QPainter::Antialiasing);
    const QString label = index.data(Qt::DisplayRole).toString();
    if (index.data(ContactListView::GroupRole).toBool()) {
      paintGroupMark(p, avatarRect, label);
    } else {
      const qreal dpr = p->device() != nullptr ? p->device()->devicePixelRatioF() : 1.0;
      p->drawPixmap(avatarRect.topLeft(),
                    avatarPixmap(index.data(ContactListView::StatusRole).toString(),
                                 index.data(ContactListView::AvatarRole).toString(), dpr));
    }

    // The last pixel the text may use; a badge moves it to the left. QRect::right is inclusive,
    // hence the ones added below.
    int right = r.right() - pad;
    const int unread = index.data(ContactListView::UnreadRole).toInt();
    if (unread > 0) {
      QFont badgeFont = ThemeFont(TextStyle::Bold, ThemeSize("helperText"));
      const QFontMetrics fm(badgeFont);
      const QString text = unreadText(unread);
      const int h = fm.height() + 2;
      // Never narrower than it is high, so a single digit sits in a circle. At a height of 16, a
      // text 6 wide gives 16, and one 22 wide gives a pill of 32.
      const int wdt = std::max(h, fm.horizontalAdvance(text) + 10);
      const QRect badge(right - wdt + 1, r.top() + (r.height() - h) / 2, wdt, h);
      p->setPen(Qt::NoPen);
      p->setBrush(ThemeColor(QStringLiteral("primary"), ThemeVariant::Light));
      p->drawRoundedRect(badge, h / 2.0, h / 2.0);
      p->setFont(badgeFont);
      p->setPen(ThemeColor(QStringLiteral("foregroundOnPrimary"), ThemeVariant::Light));
      p->drawText(badge, Qt::AlignCenter, text);
      right = badge.left() - pad;
    }

    // Fills the gap exactly. With a padding of 8 and an avatar covering 8 to 43, the text starts
    // at 52; with right at 191 the width is 191 - 43 - 8 = 140, and the last pixel is 191.
    const QRect textRect(avatarRect.right() + 1 + pad, r.top(), right - avatarRect.right() - pad,
                         r.height());
    QFont font = ThemeFont(unread > 0 ? TextStyle::Bold : TextStyle::Regular);
    p->setFont(font);
    p->setPen(option.palette.color(QPalette::Text));
    const QString preview = index.data(ContactListView::PreviewRole).toString();
    if (preview.isEmpty()) {
      p->drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                  QFontMetrics(font).elidedText(label, Qt::ElideRight, textRect.width()));
    } else {
      // The name over one line of the newest message, dimmer and smaller.
      const QRect top(textRect.left(), textRect.top(), textRect.width(), textRect.height() / 2);
      // Takes the rest instead of another half, so an odd height loses no pixel: 45 splits into 22
      // and 23.
      const QRect bottom(textRect.left(), top.bottom() + 1, textRect.width(),
                         textRect.height() - top.height());
      p->drawText(top, Qt::AlignBottom | Qt::AlignLeft,
                  QFontMetrics(font).elidedText(label, Qt::ElideRight, top.width()));
      const QFont small = ThemeFont(TextStyle::Regular, ThemeSize("helperText"));
      p->setFont(small);
      QColor dim = option.palette.color(QPalette::Text);
      dim.setAlphaF(0.6f);
      p->setPen(dim);
      p->drawText(bottom, Qt::AlignTop | Qt::AlignLeft,
                  QFontMetrics(small).elidedText(preview, Qt::ElideRight, bottom.width()));
    }
    p->restore();
  }

 private:
  // The avatar component drawn once per look and kept: rows repaint on every scroll.
  QPixmap avatarPixmap(const QString& status, const QString& path, qreal dpr) const {
    // The zero characters keep the parts apart, so "ab" with "c" and "a" with "bc" get different
    // keys. The avatar size is left out because it is fixed for each delegate.
    const QString key = status + QChar(0) + path + QChar(0) + QString::number(dpr);
    auto it = cache_.constFind(key);
    if (it != cache_.constEnd()) return *it;
    // Bounds the memory by dropping everything at once; visible rows are simply drawn again when
    // next painted.
    if (cache_.size() > 4096) cache_.clear();
    std::unique_ptr<QWidget> avatar(NewAvatarWithStatus(status, path, avatarSize_));
    // Sized in device pixels to stay sharp: a 36 avatar at ratio 2 gets 72 by 72 pixels but still
    // measures 36 when drawn. Rendering only the children onto a transparent image leaves out the
    // widget's own background.
    QImage image(QSize(avatarSize_, avatarSize_) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    image.fill(Qt::transparent);
    avatar->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    QPixmap pixmap = QPixmap::fromImage(image);
    cache_.insert(key, pixmap);
    return pixmap;
  }

  static void paintGroupMark(QPainter* p, const QRect& rect, const QString& name) {
    p->setPen(Qt::NoPen);
    // The same blue as kHeaderFill in sidebar.cpp, written out in both places.
    p->setBrush(QColor(0, 175, 240, 255));
    p->drawEllipse(rect.adjusted(1, 1, -1, -1));
    QFont font = ThemeFont(TextStyle::Bold, std::max(10, rect.height() / 2));
    p->setFont(font);
    p->setPen(Qt::white);
    // An empty name leaves the circle without a letter.
    p->drawText(rect, Qt::AlignCenter, name.left(1).toUpper());
  }

  int avatarSize_;
  // Mutable because painting is const for Qt, yet fills the cache.
  mutable QHash<QString, QPixmap> cache_;
};

}  // namespace

ContactListView::ContactListView(int avatarSize,
                                 std::function<RepeatSelection::Clock::time_point()> now,
                                 QWidget* parent)
    : QListView(parent), avatarSize_(avatarSize), rule_(std::move(now)) {
  setObjectName(QStringLiteral("contactList"));
  // Must come before the connection below: setModel installs a new selection model, and a handler
  // on an earlier one would never run.
  setModel(new ContactListModel(this));
  setItemDelegate(new ContactRowDelegate(avatarSize, this));
  setUniformItemSizes(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  setMouseTracking(true);
  setFrameShape(QFrame::NoFrame);
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this,
          [this](const QItemSelection& chosen) {
            // Clearing the selection inside selected emits this signal again with nothing chosen;
            // returning here ends that second round.
            if (chosen.indexes().isEmpty()) return;
            selected(chosen.indexes().first().row());
          });
}

void ContactListView::SetRows(std::vector<ContactRow> rows) {
  // The cast holds because the constructor installs this model. Putting a proxy model in between
  // would break it here and in the methods below.
  static_cast<ContactListModel*>(model())->setRows(std::move(rows));
}

void ContactListView::SetRow(int i, ContactRow row) {
  static_cast<ContactListModel*>(model())->setRow(i, std::move(row));
}

void ContactListView::MoveRow(int from, int to) {
  static_cast<ContactListModel*>(model())->moveRow(from, to);
}

int ContactListView::RowCount() const {
  return model()->rowCount();
}

// Does not check i, so the caller must stay below RowCount. The reference points into the model
// and is good only until the rows change.
const ContactRow& ContactListView::Row(int i) const {
  return static_cast<const ContactListModel*>(model())->rows()[size_t(i)];
}

void ContactListView::selected(int row) {
  // Asked at the moment of the selection and not in the deferred call, so the delay of the event
  // loop does not count towards the repeat window.
  const bool repeated = rule_.Select(row);
  // Cleared so the same row can be chosen again at once.
  selectionModel()->clearSelection();
  // The callbacks may replace the rows; never inside the model's own signal.
  QTimer::singleShot(0, this, [this, row, repeated] {
    // The rows may have become fewer since the choice, so the index is checked again. The timer
    // has the view as its context and is dropped if the view is destroyed first.
    if (onSelect_ && row < RowCount()) onSelect_(row, repeated);
  });
}

}  // namespace velto::ui
