// Deutsch.
I18N_DICTS['de'] = {
  zediz: {
    update: { available: 'Version {ver} ist verfügbar', open: 'Herunterladen', dismiss: 'Schließen' },
    picker: {
      title: 'Avatar wählen', sub: 'Wähle, was dich im Raum zeigt. Du kannst es jederzeit ändern.', src_window: 'Fenster',
      src_camera: 'Kamera', src_image: 'Bild', src_spout: 'Spout2', image_last: 'Letztes Bild', image_other: 'Anderes Bild…',
      later: 'Später', spout_applied: 'Spout2-Sender {name} wird angezeigt',
    },
    entry: {
      tagline: 'Triff dich als Avatar und streamt gemeinsam', bg_c1_title: 'Erste Farbe', bg_c2_title: 'Zweite Farbe',
      dir_v: 'Senkrecht', dir_h: 'Waagerecht', dir_diag_dr: 'Diagonal (nach rechts unten)', dir_diag_dl: 'Diagonal (nach links unten)',
    },
    stream: {
      btn: 'Streammodus', btn_on: 'Streammodus an', title: 'Bühne einfrieren und die Leinwand sauber für den Stream halten',
      banner: 'Im Streammodus kann die Bühne nicht bearbeitet werden. Schalte den Streammodus zuerst aus.', release: 'Ausschalten',
      howto: 'Der Streammodus ist an: Nimm die Streamansicht in deiner Streaming-Software auf. Mit „Ausschalten“ kannst du wieder bearbeiten.',
      help_title: 'So funktioniert der Streammodus', fps: 'Ansicht {fps} fps',
    },
    header: {
      not_joined: 'Nicht im Raum', id_btn_title: 'Raumcode kopieren', share_title: 'Einladungslink kopieren',
      leave_title: 'Raum verlassen', lock_title: 'Sperren',
    },
    toast: {
      not_joined: 'Du bist noch in keinem Raum', code_copied: 'Raumcode {code} kopiert', url_copied: 'Einladungslink kopiert',
      no_camera: 'Keine Kamera gefunden', no_spout: 'Noch kein Spout2-Sender. Dein Avatar erscheint, sobald einer startet.',
      no_clipboard_image: 'In der Zwischenablage ist kein Bild',
    },
  },
  camcut: { failed: 'Das Freistellen des Hintergrunds ist fehlgeschlagen und wurde ausgeschaltet' },
  photo: { btn: 'Foto', shoot: 'Foto aufnehmen', saved: '{name} gespeichert', empty: 'Noch nichts zu speichern', failed: 'Das Foto konnte nicht gespeichert werden' },
  entry: {
    tagline: 'Triff dich als Avatar und streamt gemeinsam', name_label: 'Name', name_ph: 'Anzeigename (bis 20 Zeichen)',
    title_label: 'Titel', title_ph: 'Titel (bis 30 Zeichen)', bg_label: 'Hintergrund der Namenskarte',
    bg_enable: 'Hintergrund verwenden', bg_grad: 'Verlauf', create_btn: 'Raum erstellen', or_divider: 'oder',
    code_label: 'Raumcode', code_ph: '6-stelliger Code', join_btn: 'Beitreten', guide_link: 'Anleitung',
    legal_link: 'Nutzungsbedingungen', contact_link: 'Community',
  },
  reconnect: { heading: 'Verbindung verloren. Neu verbinden…', btn: 'Jetzt neu verbinden' },
  room: {
    role_guest: 'Teilnehmer', role_host: 'Host', connecting: 'Verbinde…', leave: 'Verlassen', mode_a: 'A Gemeinsam',
    mode_b: 'B Persönlich', mode_c: 'C Bildschirm teilen', trim: 'Zuschneiden', trim_confirm: 'Übernehmen', trim_cancel: 'Abbrechen',
  },
  guide: {
    snap: 'An der Hilfe einrasten', hide: 'Hilfe ausblenden', showing: 'Layout-Hilfe', show: 'Hilfe anzeigen',
    toast_unmatched: 'Einige Plätze sind noch frei; die Hilfe zeigt, wohin sie gehören',
    image_failed: 'Noch keine Vorschau, ohne Bild gespeichert',
  },
  roombg: {
    title: 'Raumhintergrund', too_large: 'Das Bild ist selbst bei niedrigster Qualität zu groß',
    toast_offered: 'Dein Hintergrund wurde dem Raum angeboten', video_too_large: 'Das Video ist größer als 8 MB',
    video_too_long: 'Das Video ist länger als 30 Sekunden', video_too_big: 'Das Video ist größer als 1920×1080',
    video_unreadable: 'Das Video konnte nicht gelesen werden',
  },
  roomitem: {
    add: 'Raumobjekt hinzufügen', you: 'Du', full: 'Du kannst bis zu {n} Objekte platzieren',
    fail_type: 'Dieser Dateityp kann nicht verwendet werden', fail_size: 'Die Datei ist zu groß', fail_side: 'Das Bild ist zu groß',
    fail_url: 'Das Bild konnte nicht vorbereitet werden', fail_decode: 'Das Bild konnte nicht gelesen werden',
    need_room: 'Tritt zuerst einem Raum bei', remove: 'Entfernen', reset_size: 'Originalgröße',
  },
};
