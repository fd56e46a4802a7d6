<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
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
