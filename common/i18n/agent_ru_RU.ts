<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>ClientConnection</name>
    <message>
        <source>Application is already running</source>
        <translation>Приложение уже запущено</translation>
    </message>
    <message>
        <source>Diagnostics collection failed: invalid output path {}</source>
        <translation>Сбор диагностики не удался: недопустимый путь {}</translation>
    </message>
    <message>
        <source>Error connecting Tavro Device VPN. {}</source>
        <translation>Ошибка подключения Tavro Device VPN. {}</translation>
    </message>
    <message>
        <source>Tavro Device VPN connected. {}</source>
        <translation>Tavro Device VPN подключён. {}</translation>
    </message>
    <message>
        <source>Tavro Device VPN connecting. {}</source>
        <translation>Tavro Device VPN подключается. {}</translation>
    </message>
    <message>
        <source>Tavro Device VPN disconnected. {}</source>
        <translation>Tavro Device VPN отключён. {}</translation>
    </message>
    <message>
        <source>Wrong request</source>
        <translation>Неверный запрос</translation>
    </message>
</context>
<context>
    <name>DeviceSession</name>
    <message>
        <source>Gateway sessions are not available in this build</source>
        <translation>Сеансы шлюза недоступны в этой сборке</translation>
    </message>
</context>
<context>
    <name>DiagnosticsHandler</name>
    <message>
        <source>Diagnostics collection failed: not available in this build</source>
        <translation>Сбор диагностики не удался: недоступно в этой сборке</translation>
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
    <name>TerminalSession</name>
    <message>
        <source>Gateway sessions are not available in this build</source>
        <translation>Сеансы шлюза недоступны в этой сборке</translation>
    </message>
</context>
<context>
    <name>UserSession</name>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Gateway sessions are not available in this build</source>
        <translation>Сеансы шлюза недоступны в этой сборке</translation>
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
