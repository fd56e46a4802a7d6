#pragma once

#include "TemporaryFile.h"

#include <QJsonObject>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

// One piece of the diagnostics archive. execute() runs on the collection's thread, fills the output (one JSON
// document, or a temporary file of lines) and reports a failure only by throwing.
class CollectTask {
public:
    using Output = std::variant<QJsonObject, std::shared_ptr<TemporaryFile>>;

    CollectTask(std::filesystem::path nameInArchive, std::string taskName)
        : m_nameInArchive(std::move(nameInArchive)), m_taskName(std::move(taskName)) {}
    virtual ~CollectTask() = default;
    CollectTask(const CollectTask&) = delete;
    CollectTask& operator=(const CollectTask&) = delete;

    virtual bool execute() = 0;

    const Output& data() const { return m_data; }
    const std::filesystem::path& nameInArchive() const { return m_nameInArchive; }
    const std::string& taskName() const { return m_taskName; }

protected:
    Output m_data = QJsonObject{};

private:
    std::filesystem::path m_nameInArchive;
    std::string m_taskName;
};
