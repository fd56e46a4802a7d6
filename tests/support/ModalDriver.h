#pragma once

#include <functional>

class QWidget;

namespace tavro::test {

// Acts on the next modal window once its own event loop runs: call it right before the code that opens the window
// (QDialog::exec, QMessageBox::exec, QFileDialog::getExistingDirectory). Works on the offscreen platform. Fails
// the test when no modal window appears within the timeout.
void whenModalOpens(std::function<void(QWidget& modal)> action, int timeoutMs = 10000);

} // namespace tavro::test
