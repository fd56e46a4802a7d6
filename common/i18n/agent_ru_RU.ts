<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>AgentTray</name>
    <message>
        <source>Inactive state</source>
        <translation>Неактивное состояние</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>Show</source>
        <translation>Показать</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>Information</source>
        <translation>Информация</translation>
    </message>
    <message>
        <source>Warning</source>
        <translation>Предупреждение</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>Ошибка</translation>
    </message>
    <message>
        <source>Tavro Client</source>
        <translation>Клиент Tavro</translation>
    </message>
    <message>
        <source>Connecting to the Service...</source>
        <translation>Подключение к службе...</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Certificate verification</source>
        <translation>Проверка сертификата</translation>
    </message>
    <message>
        <source>Creating a tunnel</source>
        <translation>Создание туннеля</translation>
    </message>
    <message>
        <source>Connected</source>
        <translation>Подключено</translation>
    </message>
    <message>
        <source>Authorization</source>
        <translation>Авторизация</translation>
    </message>
    <message>
        <source>2FA checking</source>
        <translation>Проверка 2FA</translation>
    </message>
</context>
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
    <name>DiagnosticsPanel</name>
    <message>
        <source>Start diagnostics</source>
        <translation>Запустить диагностику</translation>
    </message>
    <message>
        <source>Diagnostics</source>
        <translation>Диагностика</translation>
    </message>
    <message>
        <source>%p%</source>
        <translation>%p%</translation>
    </message>
    <message>
        <source>Select diagnostics output path</source>
        <translation>Выберите папку для диагностики</translation>
    </message>
    <message>
        <source>Diagnostics collecting...</source>
        <translation>Сбор диагностики...</translation>
    </message>
    <message>
        <source>%1
Code %3</source>
        <translation>%1
Код %3</translation>
    </message>
</context>
<context>
    <name>EnterCredentials</name>
    <message>
        <source>Enter credentials</source>
        <translation>Ввод учётных данных</translation>
    </message>
    <message>
        <source>User login:</source>
        <translation>Логин:</translation>
    </message>
    <message>
        <source>User password:</source>
        <translation>Пароль:</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>ОК</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>NGFWAuthorization</name>
    <message>
        <source>A message on the control channel exceeded {} bytes</source>
        <translation>Сообщение в канале управления превысило {} байт</translation>
    </message>
    <message>
        <source>Error parsing JSON</source>
        <translation>Ошибка разбора JSON</translation>
    </message>
    <message>
        <source>Error sending to the socket</source>
        <translation>Ошибка отправки в сокет</translation>
    </message>
    <message>
        <source>Failed to set up routes for tunnel</source>
        <translation>Не удалось настроить маршруты для туннеля</translation>
    </message>
    <message>
        <source>Invalid ZTNA message from UTM</source>
        <translation>Недопустимое сообщение ZTNA от UTM</translation>
    </message>
    <message>
        <source>Manual certificate installation pending</source>
        <translation>Ожидается ручная установка сертификата</translation>
    </message>
    <message>
        <source>NGFW pong response timeout has expired</source>
        <translation>Истекло время ожидания ответа NGFW на ping</translation>
    </message>
    <message>
        <source>NGFW response timeout has expired</source>
        <translation>Истекло время ожидания ответа NGFW</translation>
    </message>
    <message>
        <source>No valid certificate</source>
        <translation>Нет действительного сертификата</translation>
    </message>
    <message>
        <source>Received JSON is not an object</source>
        <translation>Полученный JSON не является объектом</translation>
    </message>
    <message>
        <source>SSO authorization protocol is broken</source>
        <translation>Нарушен протокол SSO-авторизации</translation>
    </message>
    <message>
        <source>Socket SSL errors: {}</source>
        <translation>Ошибки SSL сокета: {}</translation>
    </message>
    <message>
        <source>Socket error: {}</source>
        <translation>Ошибка сокета: {}</translation>
    </message>
    <message>
        <source>TLS connection is closed</source>
        <translation>TLS-соединение закрыто</translation>
    </message>
    <message>
        <source>Unauthorized successfully: {}</source>
        <translation>Авторизация успешно завершена: {}</translation>
    </message>
    <message>
        <source>Unsanctioned disconnect</source>
        <translation>Несанкционированное отключение</translation>
    </message>
    <message>
        <source>Wireguard VPN-tunnel is closed</source>
        <translation>VPN-туннель Wireguard закрыт</translation>
    </message>
    <message>
        <source>ZTNA check failed</source>
        <translation>Проверка ZTNA не пройдена</translation>
    </message>
    <message>
        <source>Binary frames are not accepted</source>
        <translation>Двоичные кадры не принимаются</translation>
    </message>
    <message>
        <source>The gateway sent a binary frame on the control channel</source>
        <translation>Шлюз прислал двоичный кадр в канал управления</translation>
    </message>
</context>
<context>
    <name>ProfileAuthorization</name>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
    <message>
        <source>Authorization</source>
        <translation>Авторизация</translation>
    </message>
    <message>
        <source>Select Profile</source>
        <translation>Выберите профиль</translation>
    </message>
    <message>
        <source>Authorize</source>
        <translation>Авторизоваться</translation>
    </message>
    <message>
        <source>Disconnect</source>
        <translation>Отключиться</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Connect</source>
        <translation>Подключиться</translation>
    </message>
    <message>
        <source>Diagnostics collecting...</source>
        <translation>Сбор диагностики...</translation>
    </message>
    <message>
        <source>Diagnostics collected</source>
        <translation>Диагностика собрана</translation>
    </message>
    <message>
        <source>Diagnostics collection failed</source>
        <translation>Не удалось собрать диагностику</translation>
    </message>
    <message>
        <source>View</source>
        <translation>Открыть</translation>
    </message>
</context>
<context>
    <name>ProfileControl</name>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
    <message>
        <source>Deleting a profile</source>
        <translation>Удаление профиля</translation>
    </message>
    <message>
        <source>Are you sure you want to delete your profile: '%1'?</source>
        <translation>Вы уверены, что хотите удалить профиль: '%1'?</translation>
    </message>
    <message>
        <source>Delete</source>
        <translation>Удалить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>ProfileEditor</name>
    <message>
        <source>Form</source>
        <translation>Форма</translation>
    </message>
    <message>
        <source>Profile editing</source>
        <translation>Редактирование профиля</translation>
    </message>
    <message>
        <source>Profile name</source>
        <translation>Имя профиля</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Логин</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Пароль</translation>
    </message>
    <message>
        <source>Domain</source>
        <translation>Домен</translation>
    </message>
    <message>
        <source>Server</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Save password</source>
        <translation>Сохранить пароль</translation>
    </message>
    <message>
        <source>Connect automatically</source>
        <translation>Подключаться автоматически</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>ProfilesControl</name>
    <message>
        <source>Settings</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Create a profile</source>
        <translation>Создать профиль</translation>
    </message>
    <message>
        <source>Select diagnostics output path</source>
        <translation>Выберите папку для диагностики</translation>
    </message>
</context>
<context>
    <name>QObject</name>
    <message>
        <source>Invalid SSO authorization state - impossible to generate token</source>
        <translation>Недопустимое состояние SSO-авторизации - невозможно создать токен</translation>
    </message>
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
<context>
    <name>ServiceConnection</name>
    <message>
        <source>Connecting to the Service</source>
        <translation>Подключение к службе</translation>
    </message>
    <message>
        <source>Connected to the Service</source>
        <translation>Подключено к службе</translation>
    </message>
    <message>
        <source>Restarting the connection to the Service</source>
        <translation>Перезапуск подключения к службе</translation>
    </message>
    <message>
        <source>Message from the Service: '%1'</source>
        <translation>Сообщение от службы: '%1'</translation>
    </message>
    <message>
        <source>2FA checking</source>
        <translation>Проверка 2FA</translation>
    </message>
    <message>
        <source>SSO authorization context is not allocated</source>
        <translation>Контекст SSO-авторизации не создан</translation>
    </message>
    <message>
        <source>SSOGenToken failed: '%1'</source>
        <translation>Ошибка SSOGenToken: '%1'</translation>
    </message>
    <message>
        <source>runtime error: failed to convert ProfileInfoBase to concrete profile</source>
        <translation>ошибка выполнения: неизвестный тип профиля</translation>
    </message>
    <message>
        <source>no connection to the Service</source>
        <translation>нет подключения к службе</translation>
    </message>
    <message>
        <source>login is empty</source>
        <translation>не указан логин</translation>
    </message>
    <message>
        <source>password is empty</source>
        <translation>не указан пароль</translation>
    </message>
    <message>
        <source>Server is empty</source>
        <translation>не указан сервер</translation>
    </message>
    <message>
        <source>Failed to start password authorization: '%1'</source>
        <translation>Не удалось начать авторизацию по паролю: '%1'</translation>
    </message>
    <message>
        <source>domain is empty</source>
        <translation>не указан домен</translation>
    </message>
    <message>
        <source>Failed to start SSO authorization: '%1'</source>
        <translation>Не удалось начать SSO-авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to start unauthorization: no connection to the Service</source>
        <translation>Не удалось отключиться: нет подключения к службе</translation>
    </message>
    <message>
        <source>Diagnostics collection failed: communication error</source>
        <translation>Сбор диагностики не удался: ошибка связи</translation>
    </message>
</context>
<context>
    <name>TMainWnd</name>
    <message>
        <source>Tavro Client</source>
        <translation>Клиент Tavro</translation>
    </message>
    <message>
        <source>Server: </source>
        <translation>Сервер: </translation>
    </message>
    <message>
        <source>Diagnostics saved</source>
        <translation>Диагностика сохранена</translation>
    </message>
    <message>
        <source>Error during diagnostics collection.
Please collect data again or contact your administrator.</source>
        <translation>Ошибка при сборе диагностики.
Соберите данные ещё раз или обратитесь к администратору.</translation>
    </message>
    <message>
        <source>Another request while waiting 2FA</source>
        <translation>Другой запрос во время ожидания кода 2FA</translation>
    </message>
    <message>
        <source>profile is not selected</source>
        <translation>профиль не выбран</translation>
    </message>
    <message>
        <source>incorrect profile index = '%1'</source>
        <translation>неверный индекс профиля = '%1'</translation>
    </message>
    <message>
        <source>Failed to start authorization: '%1'</source>
        <translation>Не удалось начать авторизацию: '%1'</translation>
    </message>
    <message>
        <source>Failed to delete profile: '%1'</source>
        <translation>Не удалось удалить профиль: '%1'</translation>
    </message>
    <message>
        <source>Failed to edit profile: '%1'</source>
        <translation>Не удалось изменить профиль: '%1'</translation>
    </message>
    <message>
        <source>The password of %1 will be saved once the client connects to the service</source>
        <translation>Пароль профиля %1 будет сохранён, когда клиент подключится к службе</translation>
    </message>
    <message>
        <source>The password of %1 cannot be saved: the client settings cannot be written</source>
        <translation>Пароль профиля %1 не удаётся сохранить: настройки клиента не записываются</translation>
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
    <name>TunnelOrder</name>
    <message>
        <source>The gateway ordered %1 routes: more than the %2 the tunnel takes</source>
        <translation>Шлюз передал маршрутов: %1, больше допустимых для туннеля %2</translation>
    </message>
    <message>
        <source>The gateway ordered %1 bytes of DNS servers: more than the %2 the tunnel takes</source>
        <translation>Шлюз передал список DNS-серверов длиной %1 байт, больше допустимых для туннеля %2</translation>
    </message>
    <message>
        <source>The gateway ordered %1 bytes of DNS suffixes: more than the %2 the tunnel takes</source>
        <translation>Шлюз передал список DNS-суффиксов длиной %1 байт, больше допустимых для туннеля %2</translation>
    </message>
    <message>
        <source>The gateway ordered %1 DNS servers: more than the %2 the tunnel takes</source>
        <translation>Шлюз передал DNS-серверов: %1, больше допустимых для туннеля %2</translation>
    </message>
    <message>
        <source>The gateway ordered the DNS server %1, which is not an IPv4 address</source>
        <translation>Шлюз передал DNS-сервер %1, который не является адресом IPv4</translation>
    </message>
    <message>
        <source>The gateway ordered %1 DNS suffixes: more than the %2 the tunnel takes</source>
        <translation>Шлюз передал DNS-суффиксов: %1, больше допустимых для туннеля %2</translation>
    </message>
    <message>
        <source>The gateway ordered the DNS suffix %1, which is not a DNS name of at most %2 characters in labels of at most %3</source>
        <translation>Шлюз передал DNS-суффикс %1, который не является DNS-именем длиной не более %2 символов с метками не длиннее %3</translation>
    </message>
</context>
<context>
    <name>TunnelRoutes</name>
    <message>
        <source>The tunnel network %1/%2 holds the gateway %3, which cannot be kept outside the tunnel</source>
        <translation>Сеть туннеля %1/%2 содержит шлюз %3, а оставить шлюз вне туннеля нельзя</translation>
    </message>
</context>
<context>
    <name>TwoFactorInput</name>
    <message>
        <source>Second factor</source>
        <translation>Второй фактор</translation>
    </message>
    <message>
        <source>2FA input</source>
        <translation>Ввод кода 2FA</translation>
    </message>
    <message>
        <source>2FA code</source>
        <translation>Код 2FA</translation>
    </message>
    <message>
        <source>Confirm</source>
        <translation>Подтвердить</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Отмена</translation>
    </message>
</context>
<context>
    <name>UpdateManager</name>
    <message>
        <source>The download is already in process</source>
        <translation>Загрузка уже выполняется</translation>
    </message>
    <message>
        <source>Invalid URL for downloading update: {}</source>
        <translation>Недопустимый адрес для загрузки обновления: {}</translation>
    </message>
    <message>
        <source>Create dir failed: {}</source>
        <translation>Не удалось создать каталог: {}</translation>
    </message>
    <message>
        <source>Failed to open installer file for writing: {}</source>
        <translation>Не удалось открыть файл установщика для записи: {}</translation>
    </message>
    <message>
        <source>Unexpected ALPN: {}</source>
        <translation>Неожиданный протокол ALPN: {}</translation>
    </message>
    <message>
        <source>Socket SSL errors: %1</source>
        <translation>Ошибки SSL сокета: %1</translation>
    </message>
    <message>
        <source>Response headers are too large</source>
        <translation>Заголовки ответа слишком велики</translation>
    </message>
    <message>
        <source>&quot;Transfer-Encoding: chunked&quot; received. Chunked is not allowed</source>
        <translation>Получен &quot;Transfer-Encoding: chunked&quot;. Передача частями не допускается</translation>
    </message>
    <message>
        <source>Content-Length missing or invalid</source>
        <translation>Content-Length отсутствует или недопустим</translation>
    </message>
    <message>
        <source>Incomplete download: {} of {} bytes</source>
        <translation>Загрузка не завершена: {} из {} байт</translation>
    </message>
    <message>
        <source>Failed to write data to file</source>
        <translation>Не удалось записать данные в файл</translation>
    </message>
    <message>
        <source>Failed to flush unwritten data to file</source>
        <translation>Не удалось сбросить незаписанные данные в файл</translation>
    </message>
    <message>
        <source>The update installer failed verification</source>
        <translation>Установщик обновления не прошёл проверку</translation>
    </message>
    <message>
        <source>The update installer failed to start</source>
        <translation>Не удалось запустить установщик обновления</translation>
    </message>
</context>
<context>
    <name>WireguardStatisticModel</name>
    <message>
        <source>Wireguard Statistics</source>
        <translation>Статистика WireGuard</translation>
    </message>
    <message>
        <source>Sent</source>
        <translation>Отправлено</translation>
    </message>
    <message>
        <source>Received</source>
        <translation>Получено</translation>
    </message>
    <message>
        <source>Dropped</source>
        <translation>Потери</translation>
    </message>
    <message>
        <source>Session</source>
        <translation>Сеанс</translation>
    </message>
    <message>
        <source>Handshake</source>
        <translation>Рукопожатие</translation>
    </message>
</context>
<context>
    <name>ClientConnection</name>
    <message>
        <source>Application is already running</source>
        <translation>Приложение уже запущено</translation>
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
        <source>Agent update required</source>
        <translation>Требуется обновление агента</translation>
    </message>
    <message>
        <source>Too many redirects</source>
        <translation>Слишком много перенаправлений</translation>
    </message>
    <message>
        <source>Update completed</source>
        <translation>Обновление завершено</translation>
    </message>
    <message>
        <source>ZTNA check in progress</source>
        <translation>Идёт проверка ZTNA</translation>
    </message>
</context>
<context>
    <name>Terminal::TerminalSession</name>
    <message>
        <source>Agent update required</source>
        <translation>Требуется обновление агента</translation>
    </message>
    <message>
        <source>The terminal server does not support multi-host configuration</source>
        <translation>Терминальный сервер не поддерживает конфигурацию с несколькими узлами</translation>
    </message>
    <message>
        <source>Too many redirects</source>
        <translation>Слишком много перенаправлений</translation>
    </message>
    <message>
        <source>Update completed</source>
        <translation>Обновление завершено</translation>
    </message>
</context>
<context>
    <name>UserSession</name>
    <message>
        <source>2FA checking</source>
        <translation>Проверка 2FA</translation>
    </message>
    <message>
        <source>Agent is being updated, installer is downloading...</source>
        <translation>Агент обновляется, загружается установщик...</translation>
    </message>
    <message>
        <source>Agent is being updated, installer is launching...</source>
        <translation>Агент обновляется, запускается установщик...</translation>
    </message>
    <message>
        <source>Agent update canceled</source>
        <translation>Обновление агента отменено</translation>
    </message>
    <message>
        <source>Agent update failed: {}</source>
        <translation>Не удалось обновить агент: {}</translation>
    </message>
    <message>
        <source>Already unauthorized</source>
        <translation>Авторизация уже снята</translation>
    </message>
    <message>
        <source>Authorization</source>
        <translation>Авторизация</translation>
    </message>
    <message>
        <source>Authorization canceled</source>
        <translation>Авторизация отменена</translation>
    </message>
    <message>
        <source>Certificate verification</source>
        <translation>Проверка сертификата</translation>
    </message>
    <message>
        <source>Connecting</source>
        <translation>Подключение</translation>
    </message>
    <message>
        <source>Connection established</source>
        <translation>Соединение установлено</translation>
    </message>
    <message>
        <source>Creating a tunnel</source>
        <translation>Создание туннеля</translation>
    </message>
    <message>
        <source>Device certificate requested</source>
        <translation>Запрошен сертификат устройства</translation>
    </message>
    <message>
        <source>Disconnected</source>
        <translation>Отключено</translation>
    </message>
    <message>
        <source>Reconnecting after the error: '%1'</source>
        <translation>Переподключение после ошибки: '%1'</translation>
    </message>
    <message>
        <source>Reconnection request canceled</source>
        <translation>Переподключение отменено</translation>
    </message>
    <message>
        <source>Too many redirects</source>
        <translation>Слишком много перенаправлений</translation>
    </message>
    <message>
        <source>Waiting for 2FA and ZTNA check</source>
        <translation>Ожидание 2FA и проверки ZTNA</translation>
    </message>
    <message>
        <source>ZTNA check in progress</source>
        <translation>Идёт проверка ZTNA</translation>
    </message>
</context>
</TS>
