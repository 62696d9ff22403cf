; Setup's own words in the launcher's six languages (UTF-8). The rest of the
; pages speak Modern UI's translations.

LangString QUORL_DIRECTORY_TEXT ${LANG_ENGLISH} "The launcher goes into this folder, and its first update downloads the whole game into the same folder. Choose a folder of your own with enough free space: no administrator rights are needed."
LangString QUORL_DIRECTORY_TEXT ${LANG_PORTUGUESEBR} "O launcher é instalado nesta pasta, e a primeira atualização baixa o jogo inteiro para a mesma pasta. Escolha uma pasta sua com espaço livre suficiente: não são necessários direitos de administrador."
LangString QUORL_DIRECTORY_TEXT ${LANG_PORTUGUESE} "O launcher é instalado nesta pasta, e a primeira atualização transfere o jogo completo para a mesma pasta. Escolha uma pasta sua com espaço livre suficiente: não são necessários direitos de administrador."
LangString QUORL_DIRECTORY_TEXT ${LANG_SPANISH} "El launcher se instala en esta carpeta, y su primera actualización descarga el juego completo en la misma carpeta. Elija una carpeta propia con suficiente espacio libre: no se necesitan permisos de administrador."
LangString QUORL_DIRECTORY_TEXT ${LANG_RUSSIAN} "Лаунчер устанавливается в эту папку, а первое обновление загружает в неё всю игру. Выберите свою папку с достаточным свободным местом: права администратора не нужны."
LangString QUORL_DIRECTORY_TEXT ${LANG_UKRAINIAN} "Лаунчер встановлюється в цю теку, а перше оновлення завантажує до неї всю гру. Виберіть власну теку з достатнім вільним місцем: права адміністратора не потрібні."

LangString QUORL_NOT_WRITABLE ${LANG_ENGLISH} "Setup cannot write to $INSTDIR. Choose a folder of your own: Setup runs without administrator rights."
LangString QUORL_NOT_WRITABLE ${LANG_PORTUGUESEBR} "O instalador não consegue gravar em $INSTDIR. Escolha uma pasta sua: o instalador é executado sem direitos de administrador."
LangString QUORL_NOT_WRITABLE ${LANG_PORTUGUESE} "O instalador não consegue escrever em $INSTDIR. Escolha uma pasta sua: o instalador é executado sem direitos de administrador."
LangString QUORL_NOT_WRITABLE ${LANG_SPANISH} "El instalador no puede escribir en $INSTDIR. Elija una carpeta propia: el instalador se ejecuta sin permisos de administrador."
LangString QUORL_NOT_WRITABLE ${LANG_RUSSIAN} "Программа установки не может записывать в $INSTDIR. Выберите свою папку: установка выполняется без прав администратора."
LangString QUORL_NOT_WRITABLE ${LANG_UKRAINIAN} "Програма встановлення не може записувати до $INSTDIR. Виберіть власну теку: встановлення виконується без прав адміністратора."

LangString QUORL_FINISH_TEXT ${LANG_ENGLISH} "Quorl Launcher is installed in $INSTDIR.$\r$\n$\r$\nIts first update downloads the whole game into this folder."
LangString QUORL_FINISH_TEXT ${LANG_PORTUGUESEBR} "O Quorl Launcher foi instalado em $INSTDIR.$\r$\n$\r$\nA primeira atualização baixa o jogo inteiro para esta pasta."
LangString QUORL_FINISH_TEXT ${LANG_PORTUGUESE} "O Quorl Launcher foi instalado em $INSTDIR.$\r$\n$\r$\nA primeira atualização transfere o jogo completo para esta pasta."
LangString QUORL_FINISH_TEXT ${LANG_SPANISH} "Quorl Launcher se ha instalado en $INSTDIR.$\r$\n$\r$\nSu primera actualización descarga el juego completo en esta carpeta."
LangString QUORL_FINISH_TEXT ${LANG_RUSSIAN} "Quorl Launcher установлен в $INSTDIR.$\r$\n$\r$\nПервое обновление загрузит в эту папку всю игру."
LangString QUORL_FINISH_TEXT ${LANG_UKRAINIAN} "Quorl Launcher встановлено в $INSTDIR.$\r$\n$\r$\nПерше оновлення завантажить до цієї теки всю гру."

LangString QUORL_RUN_LAUNCHER ${LANG_ENGLISH} "Start Quorl Launcher"
LangString QUORL_RUN_LAUNCHER ${LANG_PORTUGUESEBR} "Iniciar o Quorl Launcher"
LangString QUORL_RUN_LAUNCHER ${LANG_PORTUGUESE} "Iniciar o Quorl Launcher"
LangString QUORL_RUN_LAUNCHER ${LANG_SPANISH} "Iniciar Quorl Launcher"
LangString QUORL_RUN_LAUNCHER ${LANG_RUSSIAN} "Запустить Quorl Launcher"
LangString QUORL_RUN_LAUNCHER ${LANG_UKRAINIAN} "Запустити Quorl Launcher"

LangString QUORL_ASK_DELETE_GAME ${LANG_ENGLISH} "Also delete the game's files from $INSTDIR?$\r$\n$\r$\nIf you choose No, they are kept, and a new installation into this folder does not download them again."
LangString QUORL_ASK_DELETE_GAME ${LANG_PORTUGUESEBR} "Excluir também os arquivos do jogo de $INSTDIR?$\r$\n$\r$\nSe você escolher Não, eles serão mantidos, e uma nova instalação nesta pasta não precisará baixá-los de novo."
LangString QUORL_ASK_DELETE_GAME ${LANG_PORTUGUESE} "Eliminar também os ficheiros do jogo de $INSTDIR?$\r$\n$\r$\nSe escolher Não, serão mantidos, e uma nova instalação nesta pasta não terá de os transferir novamente."
LangString QUORL_ASK_DELETE_GAME ${LANG_SPANISH} "¿Eliminar también los archivos del juego de $INSTDIR?$\r$\n$\r$\nSi elige No, se conservarán, y una nueva instalación en esta carpeta no tendrá que descargarlos de nuevo."
LangString QUORL_ASK_DELETE_GAME ${LANG_RUSSIAN} "Удалить также файлы игры из $INSTDIR?$\r$\n$\r$\nЕсли выбрать «Нет», они сохранятся, и новой установке в эту папку не придётся загружать их заново."
LangString QUORL_ASK_DELETE_GAME ${LANG_UKRAINIAN} "Видалити також файли гри з $INSTDIR?$\r$\n$\r$\nЯкщо вибрати «Ні», їх буде збережено, і новому встановленню в цю теку не доведеться завантажувати їх знову."
