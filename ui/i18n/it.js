// Italiano.
I18N_DICTS['it'] = {
  zediz: {
    update: { available: 'È disponibile la versione {ver}', open: 'Scarica', dismiss: 'Chiudi' },
    picker: {
      title: 'Scegli il tuo avatar', sub: 'Scegli cosa ti rappresenta nella stanza. Puoi cambiarlo quando vuoi.', src_window: 'Finestra',
      src_camera: 'Fotocamera', src_image: 'Immagine', src_spout: 'Spout2', image_last: 'Immagine precedente',
      image_other: 'Un’altra immagine…', later: 'Più tardi', spout_applied: 'Viene mostrata la sorgente Spout2 {name}',
    },
    entry: {
      tagline: 'Incontratevi come avatar e andate in diretta insieme', bg_c1_title: 'Primo colore', bg_c2_title: 'Secondo colore',
      dir_v: 'Verticale', dir_h: 'Orizzontale', dir_diag_dr: 'Diagonale (in basso a destra)', dir_diag_dl: 'Diagonale (in basso a sinistra)',
    },
    stream: {
      btn: 'Modalità diretta', btn_on: 'Modalità diretta attiva', title: 'Blocca la scena e mantieni pulita la tela per la diretta',
      banner: 'In modalità diretta la scena non si può modificare. Disattiva prima la modalità diretta.', release: 'Disattiva',
      howto: 'La modalità diretta è attiva: cattura la vista diretta nel tuo programma di streaming. Premi «Disattiva» per tornare a modificare.',
      help_title: 'Come funziona la modalità diretta', fps: 'vista {fps} fps',
    },
    header: {
      not_joined: 'Fuori dalla stanza', id_btn_title: 'Copia il codice della stanza', share_title: 'Copia il link di invito',
      leave_title: 'Esci dalla stanza', lock_title: 'Blocca',
    },
    toast: {
      not_joined: 'Non sei ancora in una stanza', code_copied: 'Codice stanza {code} copiato', url_copied: 'Link di invito copiato',
      no_camera: 'Nessuna fotocamera trovata', no_spout: 'Ancora nessuna sorgente Spout2. Il tuo avatar apparirà appena ne parte una.',
      no_clipboard_image: 'Negli appunti non c’è nessuna immagine',
    },
  },
  camcut: { failed: 'Il ritaglio dello sfondo non è riuscito ed è stato disattivato' },
  photo: { btn: 'Foto', shoot: 'Scatta', saved: '{name} salvata', empty: 'Ancora niente da salvare', failed: 'Impossibile salvare la foto' },
  entry: {
    tagline: 'Incontratevi come avatar e andate in diretta insieme', name_label: 'Nome', name_ph: 'Nome visualizzato (max 20)',
    title_label: 'Titolo', title_ph: 'Titolo (max 30)', bg_label: 'Sfondo del cartellino', bg_enable: 'Usa uno sfondo',
    bg_grad: 'Sfumatura', create_btn: 'Crea una stanza', or_divider: 'oppure', code_label: 'Codice stanza',
    code_ph: 'Codice di 6 caratteri', join_btn: 'Entra', guide_link: 'Guida', legal_link: 'Termini', contact_link: 'Community',
  },
  reconnect: { heading: 'Connessione persa. Riconnessione…', btn: 'Riconnetti ora' },
  room: {
    role_guest: 'Partecipante', role_host: 'Host', connecting: 'Connessione…', leave: 'Esci', mode_a: 'A Condivisa',
    mode_b: 'B Personale', mode_c: 'C Condivisione schermo', trim: 'Ritaglia', trim_confirm: 'Applica', trim_cancel: 'Annulla',
  },
  guide: {
    snap: 'Aggancia alla guida', hide: 'Nascondi guida', showing: 'Guida di disposizione', show: 'Mostra guida',
    toast_unmatched: 'Alcuni posti sono ancora liberi; la guida mostra dove vanno', image_failed: 'Nessuna anteprima ancora, salvato senza immagine',
  },
  roombg: {
    title: 'Sfondo della stanza', too_large: 'L’immagine è troppo grande anche alla qualità più bassa',
    toast_offered: 'Hai proposto il tuo sfondo alla stanza', video_too_large: 'Il video supera 8 MB',
    video_too_long: 'Il video dura più di 30 secondi', video_too_big: 'Il video supera 1920×1080',
    video_unreadable: 'Impossibile leggere il video',
  },
  roomitem: {
    add: 'Aggiungi un oggetto', you: 'Tu', full: 'Puoi posizionare fino a {n} oggetti', fail_type: 'Questo tipo di file non è supportato',
    fail_size: 'Il file è troppo grande', fail_side: 'L’immagine è troppo grande', fail_url: 'Impossibile preparare l’immagine',
    fail_decode: 'Impossibile leggere l’immagine', need_room: 'Entra prima in una stanza', remove: 'Rimuovi', reset_size: 'Dimensione originale',
  },
};
