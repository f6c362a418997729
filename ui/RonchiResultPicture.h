#pragma once
// A view that shows one picture drawn off-screen, normally for its size: a
// picture of another size is scaled smoothly to fit and centred, the rest
// shows the window's background. Emits Resized so that the owner draws the
// picture again.

#include <QImage>
#include <QWidget>

class TRonchiResultPicture : public QWidget {
  Q_OBJECT

 public:
  explicit TRonchiResultPicture(const QString& name, QWidget* parent = nullptr);
  void SetImage(const QImage& image);  // a null image empties the view
  void Clear() { SetImage(QImage()); }
  const QImage& Image() const { return image_; }

 signals:
  void Resized();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  QImage image_;
};
