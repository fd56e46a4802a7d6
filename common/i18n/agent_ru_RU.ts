<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>DiagnosticsHandler</name>
    <message>
        <source>Archiving </source>
        <translation>Архивирование </translation>
    </message>
    <message>
        <source>Collecting </source>
        <translation>Сбор </translation>
    </message>
    <message>
        <source>Diagnostics collected: </source>
        <translation>Диагностика собрана: </translation>
    </message>
    <message>
        <source>Diagnostics collection failed: impossible to create directory for collecting diagnostics </source>
        <translation>Не удалось собрать диагностику: невозможно создать папку для сбора диагностики </translation>
    </message>
    <message>
        <source>Diagnostics collection failed: impossible to save file with the name </source>
        <translation>Не удалось собрать диагностику: невозможно сохранить файл с именем </translation>
    </message>
    <message>
        <source>Diagnostics collection failed: invalid output path </source>
        <translation>Не удалось собрать диагностику: недопустимый путь </translation>
    </message>
    <message>
        <source>Diagnostics critical error</source>
        <translation>Критическая ошибка сбора диагностики</translation>
    </message>
    <message>
        <source>Diagnostics critical error: </source>
        <translation>Критическая ошибка сбора диагностики: </translation>
    </message>
    <message>
        <source>Invalid command syntax</source>
        <translation>Неверный синтаксис команды</translation>
    </message>
</context>
<context>
    <name>SSOAuthorization</name>
    <message>
        <source>Invalid SSO authorization state - impossible to generate token</source>
        <translation>Недопустимое состояние SSO-авторизации - невозможно создать токен</translation>
    </message>
</context>
<context>
    <name>TavroService</name>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
</context>
<context>
    <name>WindowsSSOAuthorization</name>
    <message>
        <source>AcquireCredentialsHandle failed</source>
        <translation>Не удалось получить учётные данные (AcquireCredentialsHandle)</translation>
    </message>
    <message>
        <source>CompleteAuthToken failed</source>
        <translation>Не удалось завершить токен (CompleteAuthToken)</translation>
    </message>
    <message>
        <source>InitializeSecurityContextW failed</source>
        <translation>Не удалось создать контекст безопасности (InitializeSecurityContextW)</translation>
    </message>
</context>
</TS>
