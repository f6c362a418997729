#include "support/ui/UiTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMessageBox>
#include <QMimeData>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "support/imageset/RonchiSetFixtures.h"

std::vector<std::string> WriteRonchigrams(const std::string& folder, int count, bool turned, const std::string& name) {
  std::vector<double> normals;
  for (int i = 0; i < count; ++i) normals.push_back(turned && i % 2 == 1 ? 90 : 0);
  const TRonchiSimScene scene = SmallScene(normals);
  std::vector<std::string> paths;
  for (int i = 0; i < count; ++i) paths.push_back(WriteSimPng(scene, i, folder, name + std::to_string(i + 1) + ".png"));
  return paths;
}

void DropFiles(QWidget* target, const std::vector<std::string>& files) {
  QMimeData data;
  QList<QUrl> urls;
  for (const std::string& f : files) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(f)));
  data.setUrls(urls);
  const QPoint at = target->rect().center();
  QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &enter);
  QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(target, &drop);
}

TShownBox AnswerBoxes(const std::function<void()>& action, int button) {
  TShownBox shown;
  QTimer timer;
  timer.setInterval(10);
  QObject::connect(&timer, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (box == nullptr) return;
    shown.Title = box->windowTitle();
    shown.Text = box->text();
    ++shown.Count;
    if (button != 0 && box->button(QMessageBox::StandardButton(button)) != nullptr)
      box->button(QMessageBox::StandardButton(button))->click();
    else
      box->reject();
  });
  timer.start();
  action();
  timer.stop();
  return shown;
}

std::string SettingsFileIn(const std::string& folder) { return folder + "/VexoRonchi.cfg"; }
