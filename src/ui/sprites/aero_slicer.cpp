#include "ui/sprites/aero_slicer.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImageReader>
#include <QRect>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>

#include "common/log.hpp"
#include "common/resolve_asset.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace velto::ui {

namespace {

quint64 nextIdentity() {
  static std::atomic<quint64> next{1};
  return next++;
}

}  // namespace

AeroSlicer::AeroSlicer(QImage sheet)
    : size_(sheet.size()), identity_(nextIdentity()), sheet_(std::move(sheet)) {}

AeroSlicer::AeroSlicer(QString path, QSize size, std::chrono::milliseconds idleRelease)
    : path_(std::move(path)), size_(size), identity_(nextIdentity()) {
  QCoreApplication* app = QCoreApplication::instance();
  if (app == nullptr) return;
  releaseTimer_ = new QTimer;
  releaseTimer_->setSingleShot(true);
  releaseTimer_->setInterval(int(idleRelease.count()));
  releaseTimer_->moveToThread(app->thread());
  // The timer dies with the slicer, so the connection never outlives it.
  QObject::connect(releaseTimer_, &QTimer::timeout, releaseTimer_, [this] { release(); });
}

AeroSlicer::~AeroSlicer() {
  if (releaseTimer_ == nullptr) return;
  // A timeout already queued must not reach this slicer any more.
  QObject::disconnect(releaseTimer_, nullptr, nullptr, nullptr);
  if (releaseTimer_->thread() == QThread::currentThread()) {
    delete releaseTimer_;
  } else {
    releaseTimer_->deleteLater();
  }
}

bool AeroSlicer::IsDecoded() const {
  std::lock_guard lock(mu_);
  return !sheet_.isNull();
}

void AeroSlicer::keepAliveLocked() const {
  if (releaseTimer_ == nullptr) return;
  // (Re)starts the countdown from now, on the timer's own thread.
  QTimer* timer = releaseTimer_;
  if (timer->thread() == QThread::currentThread()) {
    timer->start();
  } else {
    QMetaObject::invokeMethod(
        timer, [timer] { timer->start(); }, Qt::QueuedConnection);
  }
}

void AeroSlicer::release() const {
  {
    std::lock_guard lock(mu_);
    if (path_.isEmpty() || sheet_.isNull()) return;
    sheet_ = QImage();
  }
#ifdef __GLIBC__
  // The pixels may have come from the heap proper rather than a mapping of their own; give the
  // pages back either way.
  malloc_trim(0);
#endif
}

QImage AeroSlicer::Cut(int x, int y, int w, int h) const {
  // QImage::copy pads out-of-sheet areas instead of clipping, so clip first.
  const int left = std::min(x, x + w);
  const int top = std::min(y, y + h);
  const QRect wanted(left, top, std::abs(w), std::abs(h));
  const QRect clipped = wanted.intersected(QRect(QPoint(0, 0), size_));
  if (clipped.isEmpty()) return {};

  std::lock_guard lock(mu_);
  if (sheet_.isNull() && !path_.isEmpty() && !decodeFailed_) {
    QImageReader reader(path_);
    QImage decoded = reader.read();
    if (decoded.isNull() || decoded.size() != size_) {
      // Changed or broken since start-up: every cut is empty from now on, as with no sheet.
      decodeFailed_ = true;
      Logf("Failed to decode spritesheet %s: %s", path_.toStdString().c_str(),
           decoded.isNull() ? reader.errorString().toStdString().c_str() : "size changed");
      return {};
    }
    sheet_ = std::move(decoded);
  }
  if (sheet_.isNull()) return {};
  keepAliveLocked();
  return sheet_.copy(clipped);
}

std::optional<SliceResource> AeroSlicer::Slice(const QString& name, int x, int y, int w,
                                               int h) const {
  const QImage cell = Cut(x, y, w, h);
  if (cell.isNull()) return std::nullopt;
  SliceResource res{name, {}};
  QBuffer buffer(&res.png);
  buffer.open(QIODevice::WriteOnly);
  if (!cell.save(&buffer, "PNG")) return std::nullopt;
  return res;
}

SlicerOrError NewAeroSlicer(const std::string& path) {
  const QString resolved = QString::fromStdString(ResolveAsset(path));
  QFile file(resolved);
  if (!file.open(QIODevice::ReadOnly)) {
    return {nullptr, QStringLiteral("open %1: %2").arg(resolved, file.errorString())};
  }
  QImageReader reader(&file);
  const QSize size = reader.size();  // the header only
  if (!reader.canRead() || !size.isValid() || size.isEmpty()) {
    return {nullptr, QStringLiteral("decode %1: %2").arg(resolved, reader.errorString())};
  }
  return {std::make_shared<AeroSlicer>(resolved, size), {}};
}

}  // namespace velto::ui
