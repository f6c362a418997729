#pragma once
// The QGuiApplication that text drawing needs, made once per test process
// on the "offscreen" platform unless QT_QPA_PLATFORM names another.

void EnsureTestGuiApp();
