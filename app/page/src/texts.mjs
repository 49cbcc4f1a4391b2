// The page's text table: each English text with its German, French, Spanish and Hindi
// translations. The page writes English; the language script translates what it shows.

export const LANGS = ['en', 'de', 'fr', 'es', 'hi'];
export const LANG_NAMES = ['English', 'Deutsch', 'Français', 'Español', 'हिन्दी'];

// [English, German, French, Spanish, Hindi]
export const ROWS = [
  ['Tap to listen', 'Tippen zum Zuhören', 'Touchez pour écouter', 'Toca para escuchar', 'सुनने के लिए टैप करें'],
  ['Add your name', 'Namen hinzufügen', 'Ajoutez votre nom', 'Añade tu nombre', 'अपना नाम जोड़ें'],
  ['Change your name', 'Namen ändern', 'Changer votre nom', 'Cambia tu nombre', 'अपना नाम बदलें'],
  ['Your name', 'Dein Name', 'Votre nom', 'Tu nombre', 'आपका नाम'],
  ['Your name (so others know who is writing)', 'Dein Name (damit alle wissen, wer schreibt)', 'Votre nom (pour que les autres sachent qui écrit)', 'Tu nombre (para que los demás sepan quién escribe)', 'आपका नाम (ताकि दूसरे जानें कि कौन लिख रहा है)'],
  ['Your name, as the studio and others see it', 'Dein Name, wie das Studio und andere ihn sehen', 'Votre nom, tel que le studio et les autres le voient', 'Tu nombre, como lo ven el estudio y los demás', 'आपका नाम, जैसा स्टूडियो और दूसरे देखते हैं'],
  ['So the studio and everyone else in the session know who\'s who.', 'Damit das Studio und alle anderen in der Session wissen, wer wer ist.', 'Pour que le studio et tous les autres de la session sachent qui est qui.', 'Para que el estudio y todos los demás en la sesión sepan quién es quién.', 'ताकि स्टूडियो और सत्र में बाकी सब जानें कि कौन कौन है।'],
  ['Save', 'Speichern', 'Enregistrer', 'Guardar', 'सहेजें'],
  ['Cancel', 'Abbrechen', 'Annuler', 'Cancelar', 'रद्द करें'],
  ['Join', 'Beitreten', 'Rejoindre', 'Unirse', 'जुड़ें'],
  ['Close', 'Schließen', 'Fermer', 'Cerrar', 'बंद करें'],
  ['Try again', 'Erneut versuchen', 'Réessayer', 'Intentar de nuevo', 'फिर से कोशिश करें'],
  ['Help', 'Hilfe', 'Aide', 'Ayuda', 'सहायता'],
  ['Report a problem', 'Problem melden', 'Signaler un problème', 'Informar de un problema', 'समस्या बताएँ'],
  ['Talk', 'Sprechen', 'Parler', 'Hablar', 'बोलें'],
  ['Talk now', 'Jetzt sprechen', 'Parler maintenant', 'Hablar ahora', 'अभी बोलें'],
  ['Speak now', 'Sprich jetzt', 'Parlez maintenant', 'Habla ahora', 'अब बोलिए'],
  ['Mic live', 'Mikro an', 'Micro actif', 'Micro activo', 'माइक चालू'],
  ['Mic paused', 'Mikro pausiert', 'Micro en pause', 'Micro en pausa', 'माइक रुका हुआ'],
  ['Muted by studio', 'Vom Studio stummgeschaltet', 'Coupé par le studio', 'Silenciado por el estudio', 'स्टूडियो ने म्यूट किया'],
  ['Opening mic…', 'Mikro wird geöffnet…', 'Ouverture du micro…', 'Abriendo micro…', 'माइक खुल रहा है…'],
  ['Opening your mic…', 'Dein Mikro wird geöffnet…', 'Ouverture de votre micro…', 'Abriendo tu micro…', 'आपका माइक खुल रहा है…'],
  ['Camera', 'Kamera', 'Caméra', 'Cámara', 'कैमरा'],
  ['Camera on', 'Kamera an', 'Caméra activée', 'Cámara activada', 'कैमरा चालू'],
  ['Mono', 'Mono', 'Mono', 'Mono', 'मोनो'],
  ['Screen', 'Bildschirm', 'Écran', 'Pantalla', 'स्क्रीन'],
  ['Chat', 'Chat', 'Discussion', 'Chat', 'चैट'],
  ['Open chat', 'Chat öffnen', 'Ouvrir la discussion', 'Abrir chat', 'चैट खोलें'],
  ['Close chat', 'Chat schließen', 'Fermer la discussion', 'Cerrar chat', 'चैट बंद करें'],
  ['Message the studio', 'Nachricht an das Studio', 'Message au studio', 'Mensaje al estudio', 'स्टूडियो को संदेश भेजें'],
  ['Messages between you and the studio appear here.', 'Nachrichten zwischen dir und dem Studio erscheinen hier.', 'Les messages entre vous et le studio apparaissent ici.', 'Los mensajes entre tú y el estudio aparecen aquí.', 'आपके और स्टूडियो के बीच के संदेश यहाँ दिखते हैं।'],
  ['Send', 'Senden', 'Envoyer', 'Enviar', 'भेजें'],
  ['Send a file to the studio', 'Eine Datei ans Studio senden', 'Envoyer un fichier au studio', 'Enviar un archivo al estudio', 'स्टूडियो को फ़ाइल भेजें'],
  ['Latency', 'Latenz', 'Latence', 'Latencia', 'विलंब'],
  ['Quality', 'Qualität', 'Qualité', 'Calidad', 'गुणवत्ता'],
  ['Rate', 'Rate', 'Fréquence', 'Frecuencia', 'दर'],
  ['Sound delay', 'Tonverzögerung', 'Retard du son', 'Retardo del sonido', 'ध्वनि विलंब'],
  ['Picture age', 'Bildalter', 'Âge de l’image', 'Antigüedad de la imagen', 'चित्र की उम्र'],
  ['Auto', 'Auto', 'Auto', 'Auto', 'ऑटो'],
  ['Low', 'Niedrig', 'Faible', 'Baja', 'कम'],
  ['Med', 'Mittel', 'Moy.', 'Media', 'मध्यम'],
  ['Medium', 'Mittel', 'Moyenne', 'Media', 'मध्यम'],
  ['High', 'Hoch', 'Élevée', 'Alta', 'अधिक'],
  ['Compare with a reference', 'Mit einer Referenz vergleichen', 'Comparer avec une référence', 'Comparar con una referencia', 'किसी संदर्भ से तुलना करें'],
  ['Connecting', 'Verbinde', 'Connexion', 'Conectando', 'जुड़ रहा है'],
  ['Live', 'Live', 'En direct', 'En vivo', 'लाइव'],
  ['Ready', 'Bereit', 'Prêt', 'Listo', 'तैयार'],
  ['Paused', 'Pausiert', 'En pause', 'En pausa', 'रुका हुआ'],
  ['Standby', 'Bereitschaft', 'En attente', 'En espera', 'प्रतीक्षा'],
  ['Offline', 'Offline', 'Hors ligne', 'Sin conexión', 'ऑफ़लाइन'],
  ['song position', 'Songposition', 'position du morceau', 'posición de la canción', 'गाने की स्थिति'],
  ['listening', 'hören zu', 'à l’écoute', 'escuchando', 'सुन रहे हैं'],
  ['stopped', 'gestoppt', 'arrêté', 'detenido', 'रुका'],
  ['waiting for audio', 'warte auf Ton', 'en attente du son', 'esperando audio', 'ऑडियो की प्रतीक्षा'],
  ['tap to resume', 'tippen zum Fortsetzen', 'touchez pour reprendre', 'toca para reanudar', 'जारी रखने के लिए टैप करें'],
  ['Session password', 'Session-Passwort', 'Mot de passe de la session', 'Contraseña de la sesión', 'सत्र पासवर्ड'],
  ['Password', 'Passwort', 'Mot de passe', 'Contraseña', 'पासवर्ड'],
  ['This session has a password. Ask the studio for it.', 'Diese Session hat ein Passwort. Frag das Studio danach.', 'Cette session a un mot de passe. Demandez-le au studio.', 'Esta sesión tiene contraseña. Pídesela al estudio.', 'इस सत्र का पासवर्ड है। स्टूडियो से पूछें।'],
  ['That password didn’t work. Try again.', 'Das Passwort hat nicht funktioniert. Versuch es noch einmal.', 'Ce mot de passe n’a pas fonctionné. Réessayez.', 'Esa contraseña no funcionó. Inténtalo de nuevo.', 'वह पासवर्ड काम नहीं किया। फिर से कोशिश करें।'],
  ['Turn my camera on too', 'Meine Kamera auch einschalten', 'Activer aussi ma caméra', 'Encender también mi cámara', 'मेरा कैमरा भी चालू करें'],
  ['Studio camera', 'Studiokamera', 'Caméra du studio', 'Cámara del estudio', 'स्टूडियो कैमरा'],
  ['Studio', 'Studio', 'Studio', 'Estudio', 'स्टूडियो'],
  ['You', 'Du', 'Vous', 'Tú', 'आप'],
  ['Guest', 'Gast', 'Invité', 'Invitado', 'अतिथि'],
  ['Listener', 'Zuhörer', 'Auditeur', 'Oyente', 'श्रोता'],
  ['Watch', 'Ansehen', 'Regarder', 'Ver', 'देखें'],
  ['Watch camera', 'Kamera ansehen', 'Regarder la caméra', 'Ver cámara', 'कैमरा देखें'],
  ['Watch screen', 'Bildschirm ansehen', 'Regarder l’écran', 'Ver pantalla', 'स्क्रीन देखें'],
  ['Hide video', 'Video ausblenden', 'Masquer la vidéo', 'Ocultar vídeo', 'वीडियो छिपाएँ'],
  ['Waiting for the studio’s camera…', 'Warte auf die Kamera des Studios…', 'En attente de la caméra du studio…', 'Esperando la cámara del estudio…', 'स्टूडियो के कैमरे की प्रतीक्षा…'],
  ['Waiting for the studio’s screen…', 'Warte auf den Bildschirm des Studios…', 'En attente de l’écran du studio…', 'Esperando la pantalla del estudio…', 'स्टूडियो की स्क्रीन की प्रतीक्षा…'],
  ['Waiting for the studio\'s camera…', 'Warte auf die Kamera des Studios…', 'En attente de la caméra du studio…', 'Esperando la cámara del estudio…', 'स्टूडियो के कैमरे की प्रतीक्षा…'],
  ['Waiting for the studio\'s screen…', 'Warte auf den Bildschirm des Studios…', 'En attente de l’écran du studio…', 'Esperando la pantalla del estudio…', 'स्टूडियो की स्क्रीन की प्रतीक्षा…'],
  ['Microphone', 'Mikrofon', 'Microphone', 'Micrófono', 'माइक्रोफ़ोन'],
  ['Choose your microphone', 'Mikrofon wählen', 'Choisissez votre micro', 'Elige tu micrófono', 'अपना माइक्रोफ़ोन चुनें'],
  ['Start or stop listening', 'Zuhören starten oder beenden', 'Démarrer ou arrêter l’écoute', 'Empezar o dejar de escuchar', 'सुनना शुरू या बंद करें'],
  ['How long this session has been running', 'Wie lange diese Session schon läuft', 'Depuis combien de temps la session dure', 'Cuánto tiempo lleva esta sesión', 'यह सत्र कितनी देर से चल रहा है'],
  ['React', 'Reagieren', 'Réagir', 'Reaccionar', 'प्रतिक्रिया दें'],
  ['Reactions', 'Reaktionen', 'Réactions', 'Reacciones', 'प्रतिक्रियाएँ'],
  ['Great', 'Super', 'Génial', 'Genial', 'बढ़िया'],
  ['Like it', 'Gefällt mir', 'J’aime', 'Me gusta', 'पसंद है'],
  ['Love it', 'Liebe ich', 'J’adore', 'Me encanta', 'बहुत पसंद है'],
  ['Love this part', 'Diese Stelle ist toll', 'J’adore ce passage', 'Me encanta esta parte', 'यह हिस्सा बहुत पसंद है'],
  ['Play that again', 'Noch mal spielen', 'Rejouez ça', 'Tócalo otra vez', 'इसे फिर से बजाएँ'],
  ['Stop', 'Stopp', 'Stop', 'Para', 'रुकें'],
  ['Tap to restore full sound', 'Tippen für vollen Klang', 'Touchez pour retrouver le son complet', 'Toca para recuperar el sonido completo', 'पूरी ध्वनि के लिए टैप करें'],
  ['Tap Talk to speak to the studio.', 'Tippe auf Sprechen, um mit dem Studio zu reden.', 'Touchez Parler pour parler au studio.', 'Toca Hablar para hablar con el estudio.', 'स्टूडियो से बात करने के लिए बोलें पर टैप करें।'],
  ['Connected. Press play in your session to hear it.', 'Verbunden. Starte die Wiedergabe in deiner Session, um sie zu hören.', 'Connecté. Lancez la lecture dans votre session pour l’entendre.', 'Conectado. Pulsa reproducir en tu sesión para oírla.', 'जुड़ गए। सुनने के लिए अपने सत्र में प्ले दबाएँ।'],
  ['Could not reach the studio.', 'Das Studio war nicht erreichbar.', 'Impossible de joindre le studio.', 'No se pudo conectar con el estudio.', 'स्टूडियो तक नहीं पहुँच सके।'],
  ['Looking for RuvoStream on your computer. Keep the plugin open in your session.', 'Suche RuvoStream auf deinem Computer. Lass das Plugin in deiner Session offen.', 'Recherche de RuvoStream sur votre ordinateur. Gardez le plugin ouvert dans votre session.', 'Buscando RuvoStream en tu ordenador. Mantén el plugin abierto en tu sesión.', 'आपके कंप्यूटर पर RuvoStream खोजा जा रहा है। प्लगइन को अपने सत्र में खुला रखें।'],
  ['Go ahead, the studio hears you. The mic closes when you stop talking.', 'Leg los, das Studio hört dich. Das Mikro schließt, wenn du aufhörst zu sprechen.', 'Allez-y, le studio vous entend. Le micro se ferme quand vous arrêtez de parler.', 'Adelante, el estudio te oye. El micro se cierra cuando dejas de hablar.', 'बोलिए, स्टूडियो आपको सुन रहा है। बोलना बंद करने पर माइक बंद हो जाता है।'],
  ['Your mic is paused while the music (A or B) plays. It opens again when both are stopped.', 'Dein Mikro pausiert, solange Musik (A oder B) läuft. Es öffnet sich wieder, wenn beide gestoppt sind.', 'Votre micro est en pause pendant la musique (A ou B). Il se rouvre quand les deux sont arrêtées.', 'Tu micro está en pausa mientras suena la música (A o B). Se abre de nuevo cuando ambas se detienen.', 'संगीत (A या B) बजने तक आपका माइक रुका है। दोनों रुकने पर यह फिर खुलेगा।'],
  ['Your mic is live.', 'Dein Mikro ist an.', 'Votre micro est actif.', 'Tu micro está activo.', 'आपका माइक चालू है।'],
  ['Your mic is paused while the music plays, so the mix stays clean. It opens again when the music stops.', 'Dein Mikro pausiert, solange die Musik läuft, damit der Mix sauber bleibt. Es öffnet sich wieder, wenn die Musik stoppt.', 'Votre micro est en pause pendant la musique pour garder le mix propre. Il se rouvre quand la musique s’arrête.', 'Tu micro está en pausa mientras suena la música para que la mezcla quede limpia. Se abre de nuevo cuando la música se detiene.', 'संगीत बजते समय आपका माइक रुका है ताकि मिक्स साफ़ रहे। संगीत रुकने पर यह फिर खुलेगा।'],
  ['Your mic is paused while the music plays, so the mix stays clean. Want to say something? Tap Talk now.', 'Dein Mikro pausiert, solange die Musik läuft, damit der Mix sauber bleibt. Willst du etwas sagen? Tippe auf Jetzt sprechen.', 'Votre micro est en pause pendant la musique pour garder le mix propre. Envie de dire quelque chose ? Touchez Parler maintenant.', 'Tu micro está en pausa mientras suena la música para que la mezcla quede limpia. ¿Quieres decir algo? Toca Hablar ahora.', 'संगीत बजते समय आपका माइक रुका है ताकि मिक्स साफ़ रहे। कुछ कहना है? अभी बोलें पर टैप करें।'],
  ['Microphone access was blocked. Allow it in your browser settings to talk.', 'Der Mikrofonzugriff wurde blockiert. Erlaube ihn in den Browsereinstellungen, um zu sprechen.', 'L’accès au micro a été bloqué. Autorisez-le dans les réglages du navigateur pour parler.', 'Se bloqueó el acceso al micrófono. Permítelo en los ajustes del navegador para hablar.', 'माइक्रोफ़ोन की अनुमति रोकी गई। बोलने के लिए ब्राउज़र सेटिंग में इसे अनुमति दें।'],
  ['Camera access was blocked. Allow it in your browser settings to be seen.', 'Der Kamerazugriff wurde blockiert. Erlaube ihn in den Browsereinstellungen, um gesehen zu werden.', 'L’accès à la caméra a été bloqué. Autorisez-le dans les réglages du navigateur pour être vu.', 'Se bloqueó el acceso a la cámara. Permítelo en los ajustes del navegador para que te vean.', 'कैमरे की अनुमति रोकी गई। दिखने के लिए ब्राउज़र सेटिंग में इसे अनुमति दें।'],
  ['This browser cannot use the microphone here. Open this page in Safari or Chrome to talk.', 'Dieser Browser kann das Mikrofon hier nicht nutzen. Öffne die Seite in Safari oder Chrome, um zu sprechen.', 'Ce navigateur ne peut pas utiliser le micro ici. Ouvrez cette page dans Safari ou Chrome pour parler.', 'Este navegador no puede usar el micrófono aquí. Abre esta página en Safari o Chrome para hablar.', 'यह ब्राउज़र यहाँ माइक्रोफ़ोन नहीं चला सकता। बोलने के लिए यह पेज Safari या Chrome में खोलें।'],
  ['This browser cannot use the camera here. Open this page in Safari or Chrome.', 'Dieser Browser kann die Kamera hier nicht nutzen. Öffne die Seite in Safari oder Chrome.', 'Ce navigateur ne peut pas utiliser la caméra ici. Ouvrez cette page dans Safari ou Chrome.', 'Este navegador no puede usar la cámara aquí. Abre esta página en Safari o Chrome.', 'यह ब्राउज़र यहाँ कैमरा नहीं चला सकता। यह पेज Safari या Chrome में खोलें।'],
  ['Talking works on the online link (Share Online), not on the local Wi-Fi address.', 'Sprechen geht über den Online-Link (Share Online), nicht über die lokale WLAN-Adresse.', 'Parler fonctionne avec le lien en ligne (Share Online), pas avec l’adresse Wi-Fi locale.', 'Hablar funciona con el enlace en línea (Share Online), no con la dirección Wi-Fi local.', 'बोलना ऑनलाइन लिंक (Share Online) पर काम करता है, लोकल वाई-फ़ाई पते पर नहीं।'],
  ['The camera works on the online link, not on the local Wi-Fi address.', 'Die Kamera geht über den Online-Link, nicht über die lokale WLAN-Adresse.', 'La caméra fonctionne avec le lien en ligne, pas avec l’adresse Wi-Fi locale.', 'La cámara funciona con el enlace en línea, no con la dirección Wi-Fi local.', 'कैमरा ऑनलाइन लिंक पर काम करता है, लोकल वाई-फ़ाई पते पर नहीं।'],
  ['The studio muted your mic. You can still hear everyone and use the chat.', 'Das Studio hat dein Mikro stummgeschaltet. Du hörst weiter alle und kannst chatten.', 'Le studio a coupé votre micro. Vous entendez toujours tout le monde et pouvez utiliser la discussion.', 'El estudio silenció tu micro. Aún puedes oír a todos y usar el chat.', 'स्टूडियो ने आपका माइक म्यूट किया है। आप अब भी सबको सुन सकते हैं और चैट कर सकते हैं।'],
  ['The studio needs to sign in to RuvoStream before this can play.', 'Das Studio muss sich erst bei RuvoStream anmelden, bevor das hier spielen kann.', 'Le studio doit se connecter à RuvoStream avant que la lecture puisse commencer.', 'El estudio debe iniciar sesión en RuvoStream antes de que esto pueda sonar.', 'इसके चलने से पहले स्टूडियो को RuvoStream में साइन इन करना होगा।'],
  ['The studio still has to allow screen sharing on their computer.', 'Das Studio muss die Bildschirmfreigabe auf seinem Computer noch erlauben.', 'Le studio doit encore autoriser le partage d’écran sur son ordinateur.', 'El estudio todavía tiene que permitir compartir pantalla en su ordenador.', 'स्टूडियो को अभी अपने कंप्यूटर पर स्क्रीन शेयरिंग की अनुमति देनी है।'],
  ['The studio still has to allow the camera on their computer.', 'Das Studio muss die Kamera auf seinem Computer noch erlauben.', 'Le studio doit encore autoriser la caméra sur son ordinateur.', 'El estudio todavía tiene que permitir la cámara en su ordenador.', 'स्टूडियो को अभी अपने कंप्यूटर पर कैमरे की अनुमति देनी है।'],
  ['The studio’s DAW window isn’t visible right now.', 'Das DAW-Fenster des Studios ist gerade nicht sichtbar.', 'La fenêtre DAW du studio n’est pas visible pour le moment.', 'La ventana del DAW del estudio no está visible ahora.', 'स्टूडियो की DAW विंडो अभी दिखाई नहीं दे रही।'],
  ['Your camera is on. The studio can see you.', 'Deine Kamera ist an. Das Studio kann dich sehen.', 'Votre caméra est activée. Le studio peut vous voir.', 'Tu cámara está encendida. El estudio puede verte.', 'आपका कैमरा चालू है। स्टूडियो आपको देख सकता है।'],
  ['Pictures paused for a moment so the sound stays smooth (the studio’s upload is busy).', 'Bilder kurz pausiert, damit der Ton flüssig bleibt (der Upload des Studios ist ausgelastet).', 'Images en pause un instant pour garder un son fluide (l’envoi du studio est chargé).', 'Imágenes en pausa un momento para que el sonido siga fluido (la subida del estudio está ocupada).', 'ध्वनि सुचारु रहे, इसलिए चित्र थोड़ी देर रुके हैं (स्टूडियो का अपलोड व्यस्त है)।'],
  ['This session is full (10 listeners). You’ll join automatically as soon as a place opens.', 'Diese Session ist voll (10 Zuhörer). Du kommst automatisch rein, sobald ein Platz frei wird.', 'Cette session est complète (10 auditeurs). Vous la rejoindrez automatiquement dès qu’une place se libère.', 'Esta sesión está llena (10 oyentes). Entrarás automáticamente en cuanto haya un sitio.', 'यह सत्र भरा है (10 श्रोता)। जगह खाली होते ही आप अपने आप जुड़ जाएँगे।'],
  ['This session is not live right now. Ask for a fresh link.', 'Diese Session ist gerade nicht live. Frag nach einem neuen Link.', 'Cette session n’est pas en direct pour le moment. Demandez un nouveau lien.', 'Esta sesión no está en vivo ahora. Pide un enlace nuevo.', 'यह सत्र अभी लाइव नहीं है। नया लिंक माँगें।'],
  ['This browser cannot play AAC. 16-bit is the lightest option here.', 'Dieser Browser kann kein AAC abspielen. 16-Bit ist hier die leichteste Wahl.', 'Ce navigateur ne lit pas l’AAC. Le 16 bits est l’option la plus légère ici.', 'Este navegador no puede reproducir AAC. 16 bits es la opción más ligera aquí.', 'यह ब्राउज़र AAC नहीं चला सकता। यहाँ 16-बिट सबसे हल्का विकल्प है।'],
  ['This browser could not play AAC, so it switched to 16-bit.', 'Dieser Browser konnte AAC nicht abspielen und ist auf 16-Bit gewechselt.', 'Ce navigateur n’a pas pu lire l’AAC et est passé en 16 bits.', 'Este navegador no pudo reproducir AAC y cambió a 16 bits.', 'यह ब्राउज़र AAC नहीं चला सका, इसलिए 16-बिट पर बदल दिया।'],
  ['Larger than 200 MB, so it was not sent.', 'Größer als 200 MB, daher nicht gesendet.', 'Plus de 200 Mo, donc non envoyé.', 'Más de 200 MB, así que no se envió.', '200 MB से बड़ी है, इसलिए नहीं भेजी गई।'],
  ['That file is empty.', 'Diese Datei ist leer.', 'Ce fichier est vide.', 'Ese archivo está vacío.', 'वह फ़ाइल खाली है।'],
  ['The transfer was interrupted. Try again.', 'Die Übertragung wurde unterbrochen. Versuch es noch einmal.', 'Le transfert a été interrompu. Réessayez.', 'La transferencia se interrumpió. Inténtalo de nuevo.', 'स्थानांतरण बीच में रुक गया। फिर से कोशिश करें।'],
  ['Language', 'Sprache', 'Langue', 'Idioma', 'भाषा'],
];

const INDEX = new Map(ROWS.map((r) => [r[0], r]));
const DOT = '\u00b7';

// The language in force: the query's lang (only the five count), else any stored value that
// is one of the five, else the first browser language that is, else English.
export function pickLang(queryLang, stored, browserLangs) {
  if (LANGS.includes(queryLang)) return queryLang;
  if (LANGS.includes(stored)) return stored;
  for (const l of browserLangs || []) {
    const two = String(l || '').slice(0, 2).toLowerCase();
    if (LANGS.includes(two)) return two;
  }
  return 'en';
}

function row(key, lang) {
  const r = INDEX.get(key);
  return r ? r[LANGS.indexOf(lang)] : null;
}

// Translates one shown text; white space around it stays, unknown texts stay English.
export function translate(text, lang) {
  if (lang === 'en' || typeof text !== 'string') return text;
  const core = text.trim();
  if (!core) return text;
  let out = row(core, lang);
  if (out == null) {
    let m = /^\u00b7 (\d+) listening$/.exec(core);
    if (m) out = `${DOT} ${m[1]} ${row('listening', lang)}`;
    m = /^Auto \u00b7 (Low|Med|High)$/.exec(core);
    if (m) out = `${row('Auto', lang)} ${DOT} ${row(m[1], lang)}`;
  }
  if (out == null) return text;
  const at = text.indexOf(core);
  return text.slice(0, at) + out + text.slice(at + core.length);
}
